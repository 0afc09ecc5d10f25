/*
 * Defines KeyStore's destructor out of line, giving its vtable one home.
 */
#include "keystore.h"

KeyStore::~KeyStore() = default;

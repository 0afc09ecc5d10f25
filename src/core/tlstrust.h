#pragma once

#include <QSslConfiguration>

// The TLS configuration of the launcher's own requests: Qt's default, plus
// the extra CA certificates the product settings name (product.ini), on top
// of the system's. Without extra certificates it is Qt's default unchanged.
namespace TlsTrust {

QSslConfiguration configuration();

} // namespace TlsTrust

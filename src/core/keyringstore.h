#pragma once

#include "keystore.h"

// The user's key ring (the Secret Service of the desktop session), reached
// through qtkeychain. Never falls back to qtkeychain's plain-text storage.
//
// The calling thread waits without running its event loop: the job runs on a
// thread of its own, so no timer, network reply or page command of the caller
// can run, and reach the credentials singletons, while their construction is
// still waiting here.
class KeyRingStore : public KeyStore
{
public:
    ReadResult read(const QString& service, const QString& key) override;
    WriteResult write(const QString& service, const QString& key, const QByteArray& data) override;
};

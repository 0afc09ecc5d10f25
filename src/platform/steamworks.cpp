/*
 * Answers each store call with false or 0 from a built-in object, unless a fake is installed.
 */
#include "steamworks.h"

namespace {

class NoStoreClient : public Steamworks
{
public:
    bool init() override { return false; }
    bool hasUser() override { return false; }
    quint32 getAuthSessionTicket(void*, int) override { return 0; }
    void shutdown() override {}
};

Steamworks* fakeInstance = nullptr;

} // namespace

Steamworks::~Steamworks() = default;

Steamworks& Steamworks::instance()
{
    static NoStoreClient builtIn;
    // Chosen anew at each call, so a change of fake shows at once.
    return fakeInstance ? *fakeInstance : builtIn;
}

void Steamworks::setInstanceForTests(Steamworks* fake)
{
    fakeInstance = fake;
}

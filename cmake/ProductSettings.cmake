# Compiled defaults of the product settings. The maker's real hosts are not
# known yet, so everything points under vizazore.invalid; product.ini in the
# launcher's configuration folder overrides any of them at run time.
set(VYR_BINARIES_BASE "https://binaries.vizazore.invalid/" CACHE STRING "Content host of client and launcher binaries")
set(VYR_PROTECTED_BINARIES_BASE "https://gateway.vizazore.invalid/prod/" CACHE STRING "Token-protected binary index gateway")
set(VYR_RESOURCES_BASE "https://resources.vizazore.invalid/" CACHE STRING "Content host of resource files")
set(VYR_LAUNCHER_SITE_BASE "https://launcher.vizazore.invalid/" CACHE STRING "Root of the launcher web site")
set(VYR_EVENT_GATEWAY_LIVE_HOST "events.vizazore.invalid" CACHE STRING "Telemetry gateway host (live)")
set(VYR_EVENT_GATEWAY_DEV_HOST "events-dev.vizazore.invalid" CACHE STRING "Telemetry gateway host (development)")
set(VYR_CRASH_REPORT_DSN "https://0123456789abcdef0123456789abcdef@crash.vizazore.invalid/1" CACHE STRING "Crash-report DSN")
set(VYR_CRASH_REPORT_DEV_DSN "https://fedcba9876543210fedcba9876543210@crash.vizazore.invalid/2" CACHE STRING "Crash-report DSN of local development builds")
set(VYR_ANALYTICS_ENDPOINT "https://analytics.vizazore.invalid/collect" CACHE STRING "Analytics collection endpoint")
set(VYR_ANALYTICS_PROPERTY_ID "UA-00000000-1" CACHE STRING "Analytics property id")
set(VYR_GAME_SERVER_DOMAIN "vizazore.invalid" CACHE STRING "Domain of the game servers")
set(VYR_LAUNCHER_HOSTS "web.vizazore-cdn.invalid;static.vizazore-cdn.invalid" CACHE STRING "Exact launcher web hosts")
set(VYR_LAUNCHER_DOMAINS ".vizazore.invalid;.vizazore-test.invalid;.zyk.invalid;.zk.invalid;.vizazore-cdn.invalid" CACHE STRING "Launcher web domain suffixes")
set(VYR_BRONTARA_SERVER "brontara.events.vizazore.invalid" CACHE STRING "Address of the brontara server")
set(VYR_PELLOW_SERVER "pellow.internal.vizazore.invalid" CACHE STRING "Address of the pellow server")
set(VYR_MAKER_INTERNAL_DOMAIN "corp.zyk.invalid" CACHE STRING "Maker's internal network domain (developer machines)")
set(VYR_PARTNER_INTERNAL_DOMAIN "corp.vesk.invalid" CACHE STRING "Partner firm's internal network domain (developer machines)")
set(VYR_CREDENTIALS_IV "5a796b4c61756e636865724956303031" CACHE STRING "Initialisation vector of the credentials file (32 hex digits)")

set(PRODUCT_DEFAULTS_HEADER ${CMAKE_CURRENT_BINARY_DIR}/generated/productdefaults.h)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/productdefaults.h.in ${PRODUCT_DEFAULTS_HEADER} @ONLY)

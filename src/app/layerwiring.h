#pragma once

// Each floor below the game reaches what lives above it only through the
// sources and hooks it declares; this hands the launcher's own to every one
// of them. Start-up calls it once, before anything asks; the tests' process
// does the same, so that they meet the launcher as it runs.
namespace LayerWiring {

void install();

} // namespace LayerWiring

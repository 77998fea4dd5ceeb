// What one build of the library says about itself to the self-update: its file version marker
// and the publisher keys it trusts. Compiled once per library file, so a test build can carry
// another version or key set than the component's objects around it.
#include "ky_build_config.h"
#include "platform/library_signature.h"

#ifdef KY_STAMP_KEYS_HEADER
#include KY_STAMP_KEYS_HEADER
#else
#include "ky_publisher_keys.h"
#endif

#ifndef KY_STAMP_FILE_VERSION
#define KY_STAMP_FILE_VERSION KY_FILE_VERSION_STRING
#endif

// Found by the version reader in the file's bytes, without loading the file (see env.h).
extern "C" __attribute__((used)) const char kKyAccountFileVersionMarker[] =
    "KYACCOUNT_FILE_VERSION=" KY_STAMP_FILE_VERSION;

namespace ky::platform {

const char* CompiledInPublisherKeysPem() { return kKyPublisherKeysPem; }

}  // namespace ky::platform

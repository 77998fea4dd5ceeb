// The byte-level primitives shared by the component: AES file cipher, AES-CBC, Base64, hex,
// digests and UTF conversions.
#pragma once

#include "data/KyAesCbc.h"
#include "data/KyAesFileCipher.h"
#include "data/KyBase64.h"
#include "data/KyCrypto.h"
#include "data/KyHex.h"
#include "data/KyStringConv.h"

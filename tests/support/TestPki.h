#pragma once

// The tests' name for the private PKI that the local platform uses too.
#include "LocalPki.h"

namespace vxtest {
using vxpeers::CertIdentity;
using vxpeers::runOpenssl;
using TestPki = vxpeers::LocalPki;
} // namespace vxtest

#pragma once

// The tests' name for the HTTPS peer that the local platform serves its web API with.
#include "HttpsPeer.h"
#include "TestPki.h"

namespace vxtest {
using vxpeers::RecordedRequest;
using vxpeers::waitUntil;
using TestHttpsServer = vxpeers::HttpsPeer;
} // namespace vxtest

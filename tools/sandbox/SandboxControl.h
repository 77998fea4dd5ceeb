// The sandbox's own control calls (accounts, sessions, login keys, request log, clock,
// verification demands, faults, hosts, reset), registered like any plugged-in service's.
#pragma once

namespace ky::sandbox {

class Sandbox;
class RequestLog;
class FaultTable;

void RegisterBuiltinControls(Sandbox& sandbox, RequestLog& log, FaultTable& faults);

}  // namespace ky::sandbox

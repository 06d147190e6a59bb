// Refused opens of device nodes (Device::refuse_open): the gates the
// emulator's open() consults before it hands a call on.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace vantrel_emu
{

// One device's gate, shared by each of its plugs.
struct NodeGate {
    std::atomic<int> error{0};   // the errno an open fails with; 0: opens go through
    std::atomic<int> refused{0}; // opens refused so far
};

// Puts `gate` in front of the node path ("/dev/bus/usb/250/NNN"), or takes it away.
void gate_node(const std::string &node, std::shared_ptr<NodeGate> gate);
void ungate_node(const std::string &node);
// Called once a gate may refuse: until then open() looks up nothing.
void gates_armed();

} // namespace vantrel_emu

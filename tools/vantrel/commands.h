// The vantrel commands; each returns the tool's exit code.
#ifndef VANTREL_COMMANDS_H
#define VANTREL_COMMANDS_H

#include "tool.h"

namespace tool
{

// The --wait option, in seconds (default 2); nullopt after a message.
std::optional<double> wait_option(const Args &args);

int cmd_status(const Args &args);
int cmd_monitor(const Args &args);
int cmd_send(const Args &args);
int cmd_debug(const Args &args);
int cmd_flash(const Args &args);
int cmd_list(const Args &args);
int cmd_capture_summary(const Args &args);

} // namespace tool

#endif

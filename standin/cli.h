#pragma once

#include <span>
#include <string>
#include <string_view>

#include "commands.h"
#include "status.h"

namespace fdi::standin {

// What the command line asks for.
struct Request {
  enum class Action { help, faults, listen, psyche_download, live_start };
  Action action = Action::help;
  std::string_view help_topic;  // "" for the overview, else a command's name
  std::string agent;
  ListenOptions listen;
  StartOptions start;
};

// Parses the arguments after the program name. A bad command line fails
// with the message for "velm: error: ".
Result<Request> parse_command_line(std::span<const std::string_view> args);

// The help text for a topic returned in Request::help_topic.
std::string_view help_text(std::string_view topic);

// Refuses an agent identifier that is empty or could reach outside its own
// files: one holding '/', '\\', ".." or a NUL.
Status check_agent(std::string_view agent);

}  // namespace fdi::standin

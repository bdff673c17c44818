// cli_options.h: the search mode's option table, as data for the argparse engine. The two
// positionals come first, then every named option in the order help lists them; each named
// option is global, so it is also accepted after a subcommand name. Read by cli.cpp, which
// registers the table on the top-level command. Pure data; safe from any thread.
#pragma once

#include <span>

#include "argparse/argparse.h"

namespace zorvid {

// The 105 arguments of the search mode, in registration order.
std::span<const argparse::Arg> search_option_table();

}  // namespace zorvid

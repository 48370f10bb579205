// The parts of the configuration that need no file or parser, so that
// builds without the TOML reader (the Windows one) can share them.
#include "config.h"

std::string_view overflow_policy_name(OverflowPolicy policy)
{
    switch (policy) {
    case OverflowPolicy::DropOldest:
        return "DropOldest";
    case OverflowPolicy::DropNewest:
        return "DropNewest";
    case OverflowPolicy::Coalesce:
        return "Coalesce";
    }
    return "DropNewest";
}

Config default_config()
{
    return Config {};
}

// BoostAlias.hpp: the one name under which the core library spells Boost.
#pragma once

namespace boost {}
namespace brenlo_boost = boost;

// Reading a Proton value in place with Proton's C API, without converting it
// into C++ containers.
#pragma once

#include <proton/codec/decoder.hpp>
#include <proton/value.hpp>

struct pn_data_t;

namespace dpx::kdamqp {

// The C data behind `v`; valid as long as `v` lives and is not changed.
pn_data_t* RawValueData(const proton::value& v);

}  // namespace dpx::kdamqp

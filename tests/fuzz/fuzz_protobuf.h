// For the targets that decode protobuf: the library's own log lines (a text field that is not
// UTF-8, say) are dropped, so a run is not slowed by writing them.
#pragma once

#include <google/protobuf/stubs/logging.h>

namespace kovra::fuzz {

inline void quietProtobufLog()
{
    static const bool once = (google::protobuf::SetLogHandler(nullptr), true);
    (void)once;
}

} // namespace kovra::fuzz

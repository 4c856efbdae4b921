// The reply body of a command without a result.
#include "replies/command_result_body.hpp"

namespace kestrafin {

ResultBody command_result_body() { return JsonBody{"null"}; }

}  // namespace kestrafin

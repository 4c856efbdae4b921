// KestrafinPush: the handle the "kestrafin-push" shell plugin manages and the push
// commands fetch. Push registration is for phones; on this platform the handle holds
// nothing.
#pragma once

namespace push {

class KestrafinPush {};

} // namespace push

// Public keys of test machines (hex, 32 bytes), the ids they go by as "p2p:<key>".
#pragma once

#include <string>

namespace machines_test {

inline const std::string key_a = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline const std::string key_b = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
inline const std::string key_c = "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025";

} // namespace machines_test

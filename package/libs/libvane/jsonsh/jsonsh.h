// jsonsh: the conversions behind the shell JSON library jsonsh.sh.
//
// jsonsh.sh keeps a document in shell variables; these functions turn JSON
// text into the shell code that sets those variables, and the variables back
// into JSON text. Both sides must agree on the variable layout:
//
//   _js_t_<C>      type of container C: "object" or "array"
//   _js_k_<C>      its member slots, in order, separated by spaces
//   _js_n_<C>      its member count
//   _js_p_<C>      its parent container (absent for the root J0)
//   _js_y_<C>_<S>  type of member S: string int boolean double null object array
//   _js_v_<C>_<S>  its value (the child container's name for object and array)
//   _js_o_<C>_<S>  the member's key, for slots that are not the key itself
//   _js_names      every variable above, for cleanup and dumping
//   _js_cur, _js_seq  the selected container and the last container number
//
// Containers are named J0 (the root), J1, J2 ... A slot is an array
// element's position (1, 2 ...), an object key that is a safe shell name
// ([A-Za-z0-9] then [A-Za-z0-9_]*), or else "_" followed by the key's bytes
// in lower-case hex, so that no key can put anything but [A-Za-z0-9_] into a
// variable name and no two keys share a slot.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace jsonsh {

// The slot of an object member with this key.
std::string slot_for_key(std::string_view key);

// The key an object slot stands for; false when the slot is not one that
// slot_for_key makes.
bool key_for_slot(std::string_view slot, std::string &key);

// The text as one single-quoted shell word ('\'' for each quote).
std::string shell_quote(std::string_view text);

// Parses JSON text (an object or an array, nothing after it but white
// space) into the shell assignments that make it the library's document.
// False and a message in err when the text is not such JSON or holds a
// string with a NUL byte, which no shell variable can keep.
bool json_to_shell(std::string_view text, std::string &out, std::string &err);

// Builds the JSON text of the document held in these variables (name to
// value), plain or, with pretty set, indented by tabs. False and a message
// in err when a variable is missing or a value does not fit its type.
bool vars_to_json(const std::map<std::string, std::string, std::less<>> &vars, bool pretty, std::string &out,
		  std::string &err);

} // namespace jsonsh

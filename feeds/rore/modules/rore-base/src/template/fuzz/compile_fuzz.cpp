// Template texts from anywhere: the compiler must hand the Lua loader
// well-formed pieces or a failure, and the error report must stay inside the
// source.
#include "compiler.hpp"

#include <lua.hpp>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace rore_tmpl;

namespace {

struct ctx {
	template_state *st;
};

const char *reader(lua_State *, void *data, std::size_t *size)
{
	std::string_view piece;
	if (!static_cast<ctx *>(data)->st->template_reader(piece)) {
		*size = 0;
		return nullptr;
	}
	*size = piece.size();
	return piece.data();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	lua_State *L = luaL_newstate();
	if (!L)
		return 0;
	{
		template_state st;
		if (st.template_string(text.data(), text.size())) {
			ctx c{&st};
			if (lua_load(L, reader, &c, st.name().c_str()) != 0) {
				int line = 0;
				char msg[1024];
				std::size_t n = st.template_error(lua_tostring(L, -1), line, msg);
				if (n >= sizeof msg || std::strncmp(msg, "Syntax error in [string]:", 25) != 0)
					std::abort();
			}
		}
	}
	lua_close(L);
	return 0;
}

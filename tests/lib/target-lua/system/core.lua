-- Stand-in for the C half of lua-system, which Debian's mirror here does not
-- serve as a source package: busted on the board's interpreter needs only
-- its clocks and its sleep, taken from LuaSocket (cross-built with the rest).
local socket = require 'socket'

return {
  gettime = socket.gettime,
  monotime = socket.gettime,
  sleep = socket.sleep,
}

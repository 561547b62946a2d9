-- Stand-in for the C half of lua-term (see system/core.lua): the tests'
-- output goes to a log, never to a terminal.
return {
  isatty = function() return false end,
}

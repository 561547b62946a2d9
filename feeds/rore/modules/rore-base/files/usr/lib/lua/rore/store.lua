-- rore.store: one per-coroutine table for the request, as a module.
return require("rore.util").threadlocal()

-- Translation keys and the raw hash.
local parser = require "rore.template.parser"

describe("rore.template.parser.hash", function()
	it("matches the reference values", function()
		assert.are.equal(parser.hash(""), 0)
		assert.are.equal(parser.hash("abc") % 2^32, 0xd2be198a)
	end)
end)

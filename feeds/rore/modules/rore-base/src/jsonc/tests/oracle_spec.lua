-- rore.jsonc round trips against Python's json over generated documents
-- (json_oracle.py generates them and checks what rore.jsonc printed).
local json = require "rore.jsonc"

local here = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."

local function run(cmd)
	local p = assert(io.popen(cmd))
	local out = p:read("*a")
	p:close()
	return out
end

describe("rore.jsonc against Python json", function()
	for _, seed in ipairs { 1, 2, 3 } do
		it("round-trips 300 generated documents, seed " .. seed, function()
			local dir = run("mktemp -d"):gsub("%s+$", "")
			finally(function() os.execute("rm -rf '" .. dir .. "'") end)
			local docs, printed = dir .. "/docs", dir .. "/printed"
			assert.are.equal("", run(("/usr/bin/python3 %s/json_oracle.py gen %d 300 %s 2>&1"):format(here, seed, docs)))
			local out = assert(io.open(printed, "w"))
			for line in io.lines(docs) do
				local v, err = json.parse(line)
				assert(err == nil, err)
				-- both forms, each ended by a NUL (printed JSON has none)
				out:write(json.stringify(v), "\0", json.stringify(v, true), "\0")
			end
			out:close()
			local verdict = run(("/usr/bin/python3 %s/json_oracle.py check %s %s 2>&1"):format(here, docs, printed))
			assert.are.equal("ok 300\n", verdict)
		end)
	end
end)

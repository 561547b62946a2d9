-- rore.sys.zoneinfo: the zone table and the abbreviation offsets, loaded on
-- first use.
local zoneinfo = require "rore.sys.zoneinfo"

describe("rore.sys.zoneinfo", function()
	it("loads each table on first access", function()
		assert.is_nil(package.loaded["rore.sys.zoneinfo.tzdata"])
		assert.is_nil(rawget(zoneinfo, "TZ"))
		assert.is_table(zoneinfo.TZ)
		assert.is_table(package.loaded["rore.sys.zoneinfo.tzdata"])
		assert.is_nil(package.loaded["rore.sys.zoneinfo.tzoffset"])
		assert.is_nil(zoneinfo.NOTHING)
	end)

	it("lists 445 zones of the database's regions, sorted, with spaces for underscores", function()
		local regions = {
			Africa = 52, America = 143, Antarctica = 11, Arctic = 1, Asia = 83, Atlantic = 10,
			Australia = 11, Etc = 27, Europe = 58, Indian = 11, Pacific = 38,
		}
		local counts, last = {}, ""
		assert.are.equal(445, #zoneinfo.TZ)
		for _, z in ipairs(zoneinfo.TZ) do
			local name, rule = z[1], z[2]
			assert.is_true(name > last, name)
			last = name
			assert.is_nil(name:find("_", 1, true))
			local region = name:match("^(%a+)/")
			assert.is_number(regions[region], name)
			counts[region] = (counts[region] or 0) + 1
			-- std offset [dst [offset] [,rule,rule]]
			assert.matches("^[%a<][^,]*%d[^,]*$", rule:match("^[^,]*"), name)
		end
		-- Releases move a zone between regions now and then (2025b added
		-- America/Coyhaique); the regions and the total stay.
		local total = 0
		for region, n in pairs(counts) do
			assert.is_true(math.abs(n - regions[region]) <= 1, region .. " " .. n)
			total = total + n
		end
		assert.are.equal(445, total)
	end)

	it("holds each zone's POSIX rule", function()
		local rules = {}
		for _, z in ipairs(zoneinfo.TZ) do rules[z[1]] = z[2] end
		-- zone, rule
		local cases = {
			{ "Africa/Abidjan", "GMT0" },
			{ "Asia/Shanghai", "CST-8" },
			{ "Etc/GMT+1", "<-01>1" },
			{ "Etc/GMT-14", "<+14>-14" },
			{ "Pacific/Tongatapu", "<+13>-13" },
			{ "Africa/Addis Ababa", "EAT-3" },
			{ "Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3" },
			{ "America/New York", "EST5EDT,M3.2.0,M11.1.0" },
		}
		for _, c in ipairs(cases) do
			assert.are.equal(c[2], rules[c[1]], c[1])
		end
	end)

	it("gives 40 abbreviations with their offsets", function()
		local n = 0
		for k, v in pairs(zoneinfo.OFFSET) do
			n = n + 1
			assert.matches("^%l+$", k)
			assert.is_number(v)
		end
		assert.are.equal(40, n)
		assert.are.equal(0, zoneinfo.OFFSET.gmt)
		assert.are.equal(-36000, zoneinfo.OFFSET.hst)
		assert.are.equal(34200, zoneinfo.OFFSET.acst)
		assert.are.equal(-39600, zoneinfo.OFFSET.sst)
	end)
end)

-- rore.tools.webadmin: formatting and choice-filling helpers of legacy pages.

local util = require "rore.util"
local ip = require "rore.ip"

local floor, format = math.floor, string.format

local M = {}

local function cursor()
	return require "rore.model.cfg"
end

function M.byte_format(byte)
	local suff = { "B", "KB", "MB", "GB", "TB" }
	local n = tonumber(byte) or 0
	local i = 1
	while n > 1024 and i < #suff do
		n = n / 1024
		i = i + 1
	end
	return format("%.2f %s", n, suff[i])
end

function M.date_format(secs)
	local s = floor(tonumber(secs) or 0)
	local mins, hour, days = 0, 0, 0
	if s > 60 then
		mins = floor(s / 60)
		s = s % 60
	end
	if mins > 60 then
		hour = floor(mins / 60)
		mins = mins % 60
	end
	if hour > 24 then
		days = floor(hour / 24)
		hour = hour % 24
	end
	if days > 0 then
		return format("%.0fd %02.0fh %02.0fmin %02.0fs", days, hour, mins, s)
	end
	return format("%02.0fh %02.0fmin %02.0fs", hour, mins, s)
end

function M.cfb_add_networks(field)
	cursor().foreach("network", "interface", function(section)
		if section[".name"] ~= "loopback" then
			field:value(section[".name"])
		end
	end)
	field.titleref = require("rore.dispatcher").build_url("admin", "network", "network")
end

function M.cfb_add_knownips(field)
	for _, e in ipairs(ip.neighbors({ family = 4 }) or {}) do
		if e.dest then
			field:value(e.dest:string())
		end
	end
end

function M.firewall_find_zone(name)
	local find
	cursor().foreach("firewall", "zone", function(section)
		if section.name == name then
			find = section[".name"]
		end
	end)
	return find
end

-- The logical interface a device belongs to: its bridge master first, then
-- the first interface whose layer-3 device or device it is and that is not
-- configured as an alias ("@name" in `ifname`, or in `device` without it,
-- as the interface daemon reads them).
function M.iface_get_network(dev)
	local link = ip.link(tostring(dev))
	if type(link) == "table" and link.master then
		dev = link.master
	end
	local dump = util.cbus("network.interface", "dump", {})
	if type(dump) ~= "table" or type(dump.interface) ~= "table" then
		return nil
	end
	for _, net in ipairs(dump.interface) do
		if net.l3_device == dev or net.device == dev then
			local c = cursor()
			local conf = c.get("network", net.interface, "ifname")
			if conf == nil then
				conf = c.get("network", net.interface, "device")
			end
			if type(conf) == "table" then
				conf = conf[1]
			end
			if not (type(conf) == "string" and conf:sub(1, 1) == "@") then
				return net.interface
			end
		end
	end
end

-- ---- markup of the chooser templates ----------------------------------------
-- Every name from the configuration or the system goes out escaped; the
-- icons' names come from the fixed device types.

local function pcdata(v)
	return require("rore.xml").pcdata(tostring(v))
end

-- A device's icon (greyed when it is down) with its description as title.
function M.device_icon(dev, resource)
	local t = dev:type()
	return ('<img class="cfb-device-icon" src="%s/icons/%s%s.png" width="16" height="16" alt="" title="%s" />'):format(
		pcdata(resource), t, dev:is_up() and "" or "_disabled", pcdata(dev:get_i18n()))
end

-- The devices of a network, bridges left out (their ports stand for them).
function M.network_devices(net)
	local list = {}
	for _, d in ipairs(net:get_interfaces() or { net:get_interface() }) do
		if not d:is_bridge() then
			list[#list + 1] = d
		end
	end
	return list
end

-- A network's badge: its name and the icons of its devices, or `none`.
function M.network_badge(net, resource, none, highlight)
	local icons = {}
	for _, d in ipairs(M.network_devices(net)) do
		icons[#icons + 1] = M.device_icon(d, resource)
	end
	return ('<span class="ifacebadge%s">%s: %s</span>'):format(highlight and " ifacebadge-active" or "",
		pcdata(net:name()), #icons > 0 and table.concat(icons, "") or ("<em>%s</em>"):format(pcdata(none)))
end

-- A chooser's selection as a list of tokens: the submitted value (when
-- `submitted` is true, or by default unless it is absent or "-"), else the
-- configured value or the default.
function M.chooser_selection(field, section, submitted)
	local value
	if submitted ~= false then
		value = field:formvalue(section)
	end
	if submitted == nil and value == "-" then
		value = nil
	end
	if value == nil and not submitted then
		value = field:cfgvalue(section) or field.default
	end
	local list = {}
	for w in (type(value) == "table" and table.concat(value, " ") or tostring(value or "")):gmatch("%S+") do
		list[#list + 1] = w
	end
	return list
end

-- Whether a chooser's `exclude` setting (a name or a list) names `name`.
function M.chooser_excluded(field, name)
	if type(field.exclude) == "table" then
		return util.contains(field.exclude, name) ~= false
	end
	return name == field.exclude
end

return M

'use strict';
'require form';
'require network';
'require fs';
/*
 * Options that several protocol modules share: the PPP family's account,
 * IPv6, keepalive, demand and MTU options, and the tunnels' TTL, MTU and
 * tunnel link.
 */

/* The keepalive pair: both fields store the one option "failure interval". */
function keepaliveParse(v) {
	var m = /^([0-9]+)[ ,]([0-9]+)$/.exec(v || '');
	if (m) return [m[1], m[2]];
	return v ? [v, v] : ['', ''];
}

function keepaliveWrite(section_id, s) {
	var f = s.getOption('_keepalive_failure'), i = s.getOption('_keepalive_interval');
	var failure = parseInt(f && f.formvalue(section_id), 10);
	var interval = parseInt(i && i.formvalue(section_id), 10);
	if (isNaN(failure)) failure = 0;
	if (isNaN(interval) || interval < 1) interval = 1;
	if (failure > 0) cfg_set(section_id, 'keepalive', '%d %d'.format(failure, interval));
	else cfg_set(section_id, 'keepalive', null);
}

function cfg_set(section_id, opt, val) { L.cfg.set('network', section_id, opt, val); }

/* The MTU of the interface's live L3 device, else its configured device,
 * else 1500. */
function mtuPlaceholder(section_id) {
	var p = network.instantiateNetwork(section_id);
	var d = p ? (p.getL3Device() || p.getDevice()) : null;
	return (d && d.getMTU()) || 1500;
}

return L.Class.extend({
	keepaliveParse: keepaliveParse,

	/* username, password and, with `ipv6`, the IPv6 negotiation (general
	 * and advanced tabs); `keepalive`, `demand` with their flags. */
	pppOptions: function(s, opts) {
		var o;
		opts = opts || {};
		s.taboption('general', form.Value, 'username', _('PAP/CHAP username'));
		o = s.taboption('general', form.Value, 'password', _('PAP/CHAP password'));
		o.password = true;
		if (L.hasSystemFeature('ipv6')) {
			o = s.taboption('advanced', form.ListValue, 'ppp_ipv6', _('Obtain IPv6 address'), _('Enable IPv6 negotiation on the PPP link'));
			o.cfgoption = 'ipv6';
			o.value('auto', _('Automatic'));
			o.value('0', _('Disabled'));
			o.value('1', _('Manual'));
			o.default = 'auto';
		}
		if (opts.keepalive !== false) {
			o = s.taboption('advanced', form.Value, '_keepalive_failure', _('LCP echo failure threshold'),
				_('Presume peer to be dead after given amount of LCP echo failures, use 0 to ignore failures'));
			o.placeholder = '0';
			o.datatype = 'uinteger';
			o.cfgvalue = function(sid) { return keepaliveParse(L.cfg.get('network', sid, 'keepalive'))[0]; };
			o.write = o.remove = function(sid) { keepaliveWrite(sid, s); };
			o = s.taboption('advanced', form.Value, '_keepalive_interval', _('LCP echo interval'),
				_('Send LCP echo requests at the given interval in seconds, only effective in conjunction with failure threshold'));
			o.placeholder = '5';
			o.datatype = 'min(1)';
			o.cfgvalue = function(sid) { return keepaliveParse(L.cfg.get('network', sid, 'keepalive'))[1]; };
			o.write = o.remove = function(sid) { keepaliveWrite(sid, s); };
		}
		if (opts.demand !== false) {
			o = s.taboption('advanced', form.Value, 'demand', _('Inactivity timeout'),
				_('Close inactive connection after the given amount of seconds, use 0 to persist connection'));
			o.placeholder = '0';
			o.datatype = 'uinteger';
		}
		o = s.taboption('advanced', form.Value, 'mtu', _('Override MTU'));
		o.placeholder = mtuPlaceholder(s.section);
		o.datatype = 'max(9200)';
	},

	/* TTL (with a placeholder) and MTU of a tunnel */
	tunnelOptions: function(s, ttl, mtu) {
		var o;
		if (ttl) {
			o = s.taboption('advanced', form.Value, 'ttl', _('Use TTL on tunnel interface'));
			o.placeholder = '64';
			o.datatype = 'range(1,255)';
		}
		if (mtu !== false) {
			o = s.taboption('advanced', form.Value, 'mtu', _('Use MTU on tunnel interface'));
			o.placeholder = '1280';
			o.datatype = 'max(9200)';
		}
	},

	/* the interface the tunnel runs over: no "create new", not itself */
	tunlinkOption: function(s) {
		var o = s.taboption('advanced', form.ListValue, 'tunlink', _('Tunnel Link'));
		o.optional = true;
		o.value('', _('unspecified'));
		L.cfg.sections('network', 'interface').forEach(function(i) {
			if (i['.name'] !== s.section && i['.name'] !== 'loopback') o.value(i['.name'], i['.name']);
		});
		return o;
	},

	/* The IPv4 address of the first interface holding the IPv4 default
	 * route, or of its IPv6 counterpart (v6 true). */
	wanAddress: function(v6) {
		return (v6 ? network.getWAN6Networks() : network.getWANNetworks()).then(function(list) {
			var n = list[0];
			if (!n) return null;
			if (!v6) return n.getIPAddr();
			var a = n.getIP6Addr();
			return a ? a.split('/')[0] : null;
		}).catch(function() { return null; });
	},

	modemDevices: function() {
		var pick = function(entries, dir) {
			return L.toArray(entries).map(function(e) { return e.name; }).filter(function(n) {
				return /^tty[A-Z]/.test(n) || /^cdc-wdm/.test(n) || /^[0-9]+$/.test(n);
			}).sort().map(function(n) { return dir + n; });
		};
		return Promise.all([L.resolveDefault(fs.list('/dev/'), []), L.resolveDefault(fs.list('/dev/tts/'), [])]).then(function(r) {
			return pick(r[0], '/dev/').concat(pick(r[1], '/dev/tts/'));
		});
	}
});

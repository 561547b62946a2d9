'use strict';
'require form';
'require network';
'require firewall';
'require fs';
'require ui';
'require rpc';
'require tools.widgets as widgets';
/*
 * The wireless page: names anonymous wireless sections first, then lists
 * the radios with their wireless networks and live state, edits both in one
 * editor, scans for and joins foreign networks, adds, enables, disables and
 * removes networks, restarts radios and lists the associated stations.
 *
 * SSIDs, station and host names and scan results come from the air or from
 * other machines: they are put into the page as text, never as markup.
 */

var callFreqList = rpc.declare({ object: 'wlinfo', method: 'freqlist', params: ['device'], expect: { results: [] } });
var callTxPowerList = rpc.declare({ object: 'wlinfo', method: 'txpowerlist', params: ['device'], expect: { results: [] } });
var callCountryList = rpc.declare({ object: 'wlinfo', method: 'countrylist', params: ['device'], expect: { results: [] } });
var callRename = rpc.declare({ object: 'cfg', method: 'rename', params: ['config', 'section', 'name'], reject: true });

/* CSS.escape, for browsers (and test DOMs) without it */
function cssEscape(s) {
	if (window.CSS && typeof window.CSS.escape === 'function') return window.CSS.escape(s);
	return String(s).replace(/[^a-zA-Z0-9_\u00a0-\uffff-]/g, function(c) { return '\\' + c.charCodeAt(0).toString(16) + ' '; });
}

function T(s) { return document.createTextNode(s == null ? '' : String(s)); }

function rowOf(sid) { return document.querySelector('#wifi-overview tr[data-sid="%s"]'.format(cssEscape(sid))); }

/* "wifinet" and the smallest number from `from` on that names no section */
function freeName(from) {
	for (var n = from || 0; ; n++)
		if (!L.cfg.get('wireless', 'wifinet' + n)) return { name: 'wifinet' + n, n: n };
}

function countIfaces() { return L.cfg.sections('wireless', 'wifi-iface').length; }

/* System features: the access-point daemon, the client daemon, either. */
function ap(m) { return m ? L.hasSystemFeature('hostapd', m) : L.hasSystemFeature('hostapd'); }
function sta(m) { return m ? L.hasSystemFeature('wpasupplicant', m) : L.hasSystemFeature('wpasupplicant'); }
function either(m) { return ap(m) || sta(m); }

/* The signal badge: percentage, signal and noise in dBm, mode. */
function signalBadge(pct, signal, noise, mode) {
	var icon = pct < 0 ? 'signal-none' : pct === 0 ? 'signal-0' : pct < 25 ? 'signal-0-25' : pct < 50 ? 'signal-25-50' : pct < 75 ? 'signal-50-75' : 'signal-75-100';
	var title, text;
	if (signal) {
		if (noise) {
			text = [ T('%d/%d\u00a0%s'.format(signal, noise, _('dBm'))) ];
			title = '%s: %d %s / %s: %d %s / %s %d'.format(_('Signal'), signal, _('dBm'), _('Noise'), noise, _('dBm'), _('SNR'), signal - noise);
		}
		else {
			text = [ T('%d\u00a0%s'.format(signal, _('dBm'))) ];
			title = '%s: %d %s'.format(_('Signal'), signal, _('dBm'));
		}
	}
	else if (pct >= 0) {
		title = mode === 'ap' ? _('No client associated') : (['sta', 'adhoc', 'mesh'].indexOf(mode) >= 0 ? _('Not associated') : _('No RX signal'));
		if (noise) {
			text = [ T('---/%d\u00a0%s'.format(noise, _('dBm'))) ];
			title += ' / %s: %d %s'.format(_('Noise'), noise, _('dBm'));
		}
		else text = [ T('---\u00a0%s'.format(_('dBm'))) ];
	}
	else {
		text = [ E('em', {}, E('small', {}, _('disabled'))) ];
		title = _('Interface is disabled');
	}
	return E('div', { 'class': 'ifacebadge', 'title': title, 'data-signal': icon },
		[ E('img', { 'src': L.resource('icons/%s.png'.format(icon)), 'alt': '' }), E('span', {}, text) ]);
}

function netPercent(net) { return net.isUp() ? net.getSignalPercent() : -1; }

function netBadge(net) {
	return signalBadge(netPercent(net), net.getSignal(), net.getNoise(), net.getMode());
}

function radioLabel(radio) { return radio.getI18n().replace(/ Wireless Controller .+$/, ''); }

function isAssociated(net, radio) {
	var bssid = net.getActiveBSSID();
	return !!(bssid && bssid !== '00:00:00:00:00:00' && net.getChannel() != null && net.getActiveMode() !== 'Unknown' &&
		!net.isDisabled() && !(radio && radio.isDisabled()));
}

function disabledOf(net, radio) {
	return net.get('disabled') === '1' || (radio && radio.get('disabled') === '1');
}

function pendingOf(changes, sid) {
	return L.toArray(changes && changes.wireless).filter(function(ch) { return ch[1] === sid; }).length;
}

function field(label, value) {
	return E('div', {}, [ E('strong', {}, [ T(label + ': ') ]), T(value) ]);
}

function radioStatus(radio, nets) {
	var node = E('div', { 'class': 'wifistatus' }, [ E('big', {}, [ E('strong', {}, [ T(radioLabel(radio)) ]) ]), E('br') ]);
	if (!radio.isUp()) {
		node.appendChild(E('em', {}, _('Device is not active')));
		return node;
	}
	var ch = null, fr = null, br = null;
	nets.forEach(function(n) {
		if (ch == null) ch = n.getChannel();
		if (fr == null) fr = n.getFrequency();
		if (br == null) br = n.getBitRate();
	});
	node.appendChild(field(_('Channel'), '%s (%s %s)'.format(ch != null ? ch : '?', fr != null ? fr : '?', _('GHz'))));
	node.appendChild(field(_('Bitrate'), '%s %s'.format(br != null ? br : '?', _('Mbit/s'))));
	return node;
}

function netStatus(net, radio, changes) {
	var node = E('div', { 'class': 'wifistatus' });
	var mesh = net.getMode() === 'mesh';
	node.appendChild(field(mesh ? _('Mesh ID') : _('SSID'), (mesh ? net.getMeshID() : net.getSSID()) || '?'));
	node.appendChild(field(_('Mode'), net.getActiveModeI18n()));
	var pending = pendingOf(changes, net.getName());
	if (isAssociated(net, radio) && !pending) {
		node.appendChild(field(_('BSSID'), net.getActiveBSSID()));
		var enc = net.getActiveEncryption();
		node.appendChild(field(_('Encryption'), enc && enc !== '-' ? enc : _('None')));
	}
	else if (pending) {
		node.appendChild(E('a', { 'href': '#', 'click': function(ev) { ev.preventDefault(); ui.changes.displayChanges(); } },
			[ T(_('Interface has %d pending changes').format(pending)) ]));
	}
	else node.appendChild(E('em', {}, disabledOf(net, radio) ? _('Wireless is disabled') : _('Wireless is not associated')));
	return node;
}

/* A station's rate: "%.1f Mbit/s, 20 MHz, MCS 7, Short GI" */
function rateText(r) {
	var nb = '\u00a0';
	var s = [ '%.1f'.format(r.rate / 1000) + nb + _('Mbit/s'), '%d'.format(r.mhz) + nb + _('MHz') ];
	if (r.ht || r.vht) {
		if (r.vht) s.push(_('VHT-MCS') + nb + r.mcs);
		if (r.nss) s.push(_('VHT-NSS') + nb + r.nss);
		if (r.ht) s.push(_('MCS') + nb + r.mcs);
		if (r.short_gi) s.push(_('Short GI'));
	}
	else if (r.he) {
		s.push(_('HE-MCS') + nb + r.mcs);
		if (r.nss) s.push(_('HE-NSS') + nb + r.nss);
		if (r.he_gi != null) s.push(_('HE-GI') + nb + r.he_gi);
		if (r.he_dcm != null) s.push(_('HE-DCM') + nb + r.he_dcm);
	}
	return s.join(', ');
}

function hostText(hints, mac) {
	var name = hints.getHostnameByMACAddr(mac), v4 = hints.getIPAddrByMACAddr(mac), v6 = hints.getIP6AddrByMACAddr(mac);
	if (name && v4 && v6) return [ T(name), E('span', { 'class': 'hide-xs' }, [ T(' (%s, %s)'.format(v4, v6)) ]) ];
	if (name && (v4 || v6)) return [ T(name), E('span', { 'class': 'hide-xs' }, [ T(' (%s)'.format(v4 || v6)) ]) ];
	return [ T(name || v4 || v6 || '?') ];
}

/* Encryption choices: value, name, strength, offered (mac80211). */
function encryptionChoices(type) {
	if (type === 'broadcom')
		return [ ['psk2', 'WPA2-PSK', 33], ['psk+psk2', _('WPA-PSK/WPA2-PSK Mixed Mode'), 22], ['psk', 'WPA-PSK', 12],
			['wep-open', _('WEP Open System'), 11], ['wep-shared', _('WEP Shared Key'), 10], ['none', _('No Encryption'), 0] ];
	var wpa = ap() || sta();
	var eap = either('eap'), sb = eap && either('suiteb192');
	return [
		['psk2', 'WPA2-PSK', 35, wpa], ['wpa2', 'WPA2-EAP', 34, eap], ['wpa3', 'WPA3-EAP', 33, sb],
		['wpa3-mixed', 'WPA2-EAP/WPA3-EAP Mixed Mode', 32, sb], ['sae', 'WPA3-SAE', 31, either('sae')],
		['sae-mixed', 'WPA2-PSK/WPA3-SAE Mixed Mode', 30, either('sae')], ['psk-mixed', 'WPA-PSK/WPA2-PSK Mixed Mode', 22, wpa],
		['wpa', 'WPA-EAP', 20, eap], ['psk', 'WPA-PSK', 12, wpa], ['wep-open', _('WEP Open System'), 11, either('wep')],
		['wep-shared', _('WEP Shared Key'), 10, either('wep')], ['owe', 'OWE', 1, either('owe')], ['none', _('No Encryption'), 0, true]
	].filter(function(e) { return e[3]; });
}

function strengthText(n) {
	return n >= 30 ? _('strong security') : n >= 20 ? _('medium security') : n >= 10 ? _('weak security') : _('open network');
}

var MODE_LABELS = null;
function modeLabel(m) {
	MODE_LABELS = MODE_LABELS || { ap: _('Access Point'), sta: _('Client'), adhoc: _('Ad-Hoc'), mesh: _('802.11s'),
		ahdemo: _('Pseudo Ad-Hoc (ahdemo)'), monitor: _('Monitor'), 'ap-wds': '%s (%s)'.format(_('Access Point'), _('WDS')),
		'sta-wds': '%s (%s)'.format(_('Client'), _('WDS')), wds: _('WDS') };
	return MODE_LABELS[m] || m;
}

/* The mode and encryption rule (mac80211): true or the refusal. */
function checkModeEncryption(mode, enc, encLabel) {
	if (!enc || enc === 'none') return true;
	var wep = ['wep-open', 'wep-shared'], psk = ['psk', 'psk2', 'psk-mixed'], sae = ['sae', 'sae-mixed'],
		eap = ['wpa', 'wpa2'], sb = ['wpa3', 'wpa3-mixed'];
	var is = function(l) { return l.indexOf(enc) >= 0; };
	var rule = null;
	if (mode === 'ap' || mode === 'ap-wds') {
		if (is(wep)) rule = [ap('wep'), _('Requires hostapd with WEP support')];
		else if (is(psk)) rule = [ap(), _('Requires hostapd')];
		else if (is(sae)) rule = [ap('sae'), _('Requires hostapd with SAE support')];
		else if (is(eap)) rule = [ap('eap'), _('Requires hostapd with EAP support')];
		else if (is(sb)) rule = [ap('suiteb192'), _('Requires hostapd with EAP Suite-B support')];
		else if (enc === 'owe') rule = [ap('owe'), _('Requires hostapd with OWE support')];
	}
	else if (mode === 'sta' || mode === 'sta-wds') {
		if (is(wep)) rule = [sta('wep'), _('Requires wpa-supplicant with WEP support')];
		else if (is(psk)) rule = [sta(), _('Requires wpa-supplicant')];
		else if (is(sae)) rule = [sta('sae'), _('Requires wpa-supplicant with SAE support')];
		else if (is(eap)) rule = [sta('eap'), _('Requires wpa-supplicant with EAP support')];
		else if (is(sb)) rule = [sta('suiteb192'), _('Requires wpa-supplicant with EAP Suite-B support')];
		else if (enc === 'owe') rule = [sta('owe'), _('Requires wpa-supplicant with OWE support')];
	}
	else if (mode === 'adhoc') {
		if (is(wep)) rule = [true];
		else if (is(psk)) rule = [sta(), _('Requires wpa-supplicant')];
	}
	else if (mode === 'mesh') {
		if (enc === 'sae') rule = [sta('sae'), _('Requires wpa-supplicant with SAE support')];
	}
	else if (mode === 'ahdemo' || mode === 'wds') {
		if (is(wep)) rule = [true];
	}
	if (!rule) return _('The selected %s mode is incompatible with %s encryption').format(modeLabel(mode), encLabel || enc);
	return rule[0] ? true : rule[1];
}

/* Stored encryption: "wep" reads as wep-open, "psk2+ccmp" as psk2. */
function encryptionOf(v) {
	v = v || '';
	if (v === 'wep') return 'wep-open';
	var i = v.indexOf('+');
	return i >= 0 ? v.substr(0, i) : v;
}

function cipherOf(v) {
	v = v || '';
	var i = v.indexOf('+');
	if (i < 0) return 'auto';
	var c = v.substr(i + 1);
	if (c === 'aes') return 'ccmp';
	if (['tkip+aes', 'aes+tkip', 'ccmp+tkip'].indexOf(c) >= 0) return 'tkip+ccmp';
	return ['ccmp', 'tkip', 'tkip+ccmp'].indexOf(c) >= 0 ? c : 'auto';
}

var CIPHER_MODES = ['wpa', 'wpa2', 'wpa3', 'wpa3-mixed', 'psk', 'psk2', 'wpa-mixed', 'psk-mixed'];
var WPA_KEY_MODES = ['psk', 'psk2', 'psk+psk2', 'psk-mixed', 'sae', 'sae-mixed'];
var WEP_MODES = ['wep-open', 'wep-shared'];
var EAP_MODES = ['wpa', 'wpa2', 'wpa3', 'wpa3-mixed'];

/* A WEP key of 5 or 13 characters is an ASCII key: stored with "s:". */
function wepKeyValue(v) {
	return v != null && (v.length === 5 || v.length === 13) ? 's:' + v : v;
}

/* The operating frequency: four selectors, mode, band, channel, width. */
var FrequencyValue = form.Value.extend({
	__init__: function() {
		this.super('__init__', arguments);
		this.freqs = [];
	},

	load: function(section_id) {
		var self = this;
		return Promise.all([network.getWifiDevice(section_id), L.resolveDefault(callFreqList(section_id), [])]).then(function(r) {
			self.radio = r[0];
			self.freqs = r[1] || [];
			return form.Value.prototype.load.call(self, section_id);
		});
	},

	channels: function() {
		var acs = ap('acs');
		var out = { '2g': acs ? [['auto', 'auto']] : [], '5g': acs ? [['auto', 'auto']] : [], '6g': [], '60g': [] };
		this.freqs.forEach(function(f) {
			var band = f.mhz >= 2412 && f.mhz <= 2484 ? '2g' : f.mhz >= 5160 && f.mhz <= 5885 ? '5g'
				: f.mhz >= 5925 && f.mhz <= 7125 ? '6g' : f.mhz >= 58320 && f.mhz <= 69120 ? '60g' : null;
			if (band && !f.restricted) out[band].push([String(f.channel), '%d (%d Mhz)'.format(f.channel, f.mhz)]);
		});
		return out;
	},

	cfgvalue: function(section_id) {
		var get = function(o) { return L.cfg.get('wireless', section_id, o); };
		var ht = get('htmode') || '';
		var mode = /^HE(20|40|80|160)$/.test(ht) ? 'ax' : /^VHT(20|40|80|160)$/.test(ht) ? 'ac' : /^HT(20|40)$/.test(ht) ? 'n' : '';
		var hw = get('hwmode'), band = hw != null ? (/a/.test(hw) ? '5g' : '2g') : get('band');
		return [mode, band || '', get('channel') || '', ht];
	},

	renderWidget: function(section_id, option_index, cfgvalue) {
		var self = this, radio = this.radio;
		var hw = radio ? radio.getHWModes() : ['b', 'g'], ht = (radio && radio.getHTModes()) || [];
		var chans = this.channels();
		var modes = [['', _('Legacy')]].concat([['n', 'N'], ['ac', 'AC'], ['ax', 'AX']].filter(function(m) { return hw.indexOf(m[0]) >= 0; }));
		var widths = {
			'': [['', '-']],
			n: [['HT20', '20 MHz'], ['HT40', '40 MHz']],
			ac: [['VHT20', '20 MHz'], ['VHT40', '40 MHz'], ['VHT80', '80 MHz'], ['VHT160', '160 MHz']],
			ax: [['HE20', '20 MHz'], ['HE40', '40 MHz'], ['HE80', '80 MHz'], ['HE160', '160 MHz']]
		};
		var bands = function(mode) {
			var l = [];
			if (mode !== 'ac') {
				if (chans['2g'].length > 1) l.push(['2g', '2.4 GHz']);
				if (chans['5g'].length > 1) l.push(['5g', '5 GHz']);
				if (mode === '' && chans['60g'].length) l.push(['60g', '60 GHz']);
			}
			else l.push(['5g', '5 GHz']);
			return l;
		};
		var id = this.cfbid(section_id);
		var mk = function(name, label) {
			var sel = E('select', { 'id': id + '.' + name, 'name': id + '.' + name });
			return { sel: sel, node: E('div', { 'class': 'wifi-freq-' + name }, [ E('label', { 'for': id + '.' + name }, label), sel ]) };
		};
		var sMode = mk('mode', _('Mode')), sBand = mk('band', _('Band')), sChan = mk('channel', _('Channel')), sWidth = mk('htmode', _('Width'));
		var memory = {};
		var fill = function(s, list, want, key) {
			var prev = s.sel.value, prevKey = s.key;
			if (prevKey != null) memory[prevKey] = prev;
			while (s.sel.firstChild) s.sel.removeChild(s.sel.firstChild);
			list.forEach(function(e) { s.sel.appendChild(E('option', { 'value': e[0] }, [ T(e[1]) ])); });
			var v = want != null ? want : memory[key];
			if (v != null && list.some(function(e) { return e[0] === v; })) s.sel.value = v;
			s.key = key;
			s.node.style.display = list.length <= 1 ? 'none' : '';
		};
		var refreshChannels = function(want) { fill(sChan, chans[sBand.sel.value] || [], want, 'ch-' + sBand.sel.value); };
		var refreshMode = function(wantBand, wantWidth, wantChan) {
			var m = sMode.sel.value;
			fill(sWidth, widths[m].filter(function(w) { return m === '' || ht.indexOf(w[0]) >= 0; }), wantWidth, 'w-' + m);
			fill(sBand, bands(m), wantBand, 'b-' + m);
			refreshChannels(wantChan);
		};
		fill(sMode, modes, cfgvalue[0], 'mode');
		refreshMode(cfgvalue[1], cfgvalue[3], cfgvalue[2]);
		var changed = function() {
			node.dispatchEvent(new window.CustomEvent('widget-change', { bubbles: true }));
		};
		sMode.sel.addEventListener('change', function() { refreshMode(); changed(); });
		sBand.sel.addEventListener('change', function() { refreshChannels(); changed(); });
		sChan.sel.addEventListener('change', changed);
		sWidth.sel.addEventListener('change', changed);
		var node = E('div', { 'id': id, 'class': 'wifi-freq' }, [ sMode.node, sBand.node, sChan.node, sWidth.node ]);
		var el = new ui.Hiddenfield(null, {});
		el.node = node;
		el.getValue = function() { return [sMode.sel.value, sBand.sel.value, sChan.sel.value, sWidth.sel.value]; };
		el.setValue = function(v) {
			fill(sMode, modes, v[0], 'mode');
			refreshMode(v[1], v[3], v[2]);
		};
		el.isValid = function() { return true; };
		L.dom.bindClassInstance(node, el);
		this.bandOf = function() { return sBand.sel.value; };
		return node;
	},

	formvalue: function(section_id) {
		var el = this.getUIElement(section_id);
		return el ? el.getValue() : null;
	},

	parse: function(section_id) {
		if (!this.isActive(section_id) || !this.isRendered(section_id) || this.map.isReadonly()) return Promise.resolve();
		var v = this.formvalue(section_id), set = function(o, x) {
			var cur = L.cfg.get('wireless', section_id, o);
			if ((cur == null ? '' : cur) !== (x == null ? '' : x)) L.cfg.set('wireless', section_id, o, x === '' ? null : x);
		};
		set('htmode', v[3]);
		if (L.cfg.get('wireless', section_id, 'hwmode') != null) set('hwmode', v[1] === '2g' ? '11g' : '11a');
		else set('band', v[1]);
		set('channel', v[2]);
		return Promise.resolve();
	}
});

/* The editor's live status of a wireless network. */
function modalStatus(net, radio) {
	var node = E('div', { 'class': 'ifacebadge-large' });
	var assoc = isAssociated(net, radio);
	var badge = signalBadge(assoc ? netPercent(net) : -1, net.getSignal(), net.getNoise(), net.getMode());
	var list = E('div', {});
	list.appendChild(field(_('Mode'), net.getActiveModeI18n()));
	list.appendChild(field(_('SSID'), net.getActiveSSID() || '?'));
	if (assoc) {
		list.appendChild(field(_('BSSID'), net.getActiveBSSID() || '?'));
		var enc = net.getActiveEncryption();
		list.appendChild(field(_('Encryption'), enc && enc !== '-' ? enc : _('None')));
		list.appendChild(field(_('Channel'), '%d (%.3f %s)'.format(net.getChannel() || 0, (+net.getFrequency() || 0), _('GHz'))));
		list.appendChild(field(_('Tx-Power'), '%d %s'.format(net.getTXPower() || 0, _('dBm'))));
		list.appendChild(field(_('Signal'), '%d %s'.format(net.getSignal(), _('dBm'))));
		list.appendChild(field(_('Noise'), '%d %s'.format(net.getNoise(), _('dBm'))));
		list.appendChild(field(_('Bitrate'), '%.1f %s'.format(net.getBitRate() || 0, _('Mbit/s'))));
		list.appendChild(field(_('Country'), net.getCountryCode()));
	}
	else list.appendChild(E('em', {}, disabledOf(net, radio) ? _('Wireless is disabled') : _('Wireless is not associated')));
	node.appendChild(badge);
	node.appendChild(list);
	return node;
}

return L.view.extend({
	restarts: {},

	/* every edit is staged as it is made: the page offers only to apply */
	handleSave: null,
	handleReset: null,
	handleSaveApply: function(ev, mode) { return ui.changes.apply(mode === '0' ? false : true); },

	load: function() {
		return Promise.all([
			L.resolveDefault(L.cfg.changes(), {}),
			L.cfg.load(['wireless']),
			Promise.all(['network', 'firewall'].map(function(p) { return L.resolveDefault(L.cfg.load([p]), null); }))
		]);
	},

	render: function(data) {
		var self = this;
		this.changes = data[0] || {};
		var anon = L.cfg.sections('wireless', 'wifi-iface').filter(function(s) { return s['.anonymous']; });
		if (anon.length) {
			this.showMigration(anon);
			return E('div', { 'class': 'migration-pending' });
		}
		this.root = E('div', { 'class': 'cfb-map', 'id': 'wifi-page' });
		return this.drawOverview().then(function() {
			self.stations = E('div', { 'class': 'cfb-section', 'id': 'wifi-stations' });
			self.root.appendChild(self.stations);
			self.drawStations(null);
			self.pollFn = L.bind(self.poll, self);
			L.Poll.add(self.pollFn, 5);
			return self.root;
		});
	},

	/* Migration: names every anonymous wifi-iface "wifinet<n>", then
	 * applies without rollback; each answer is checked. */
	showMigration: function(anon) {
		var error = E('div', { 'class': 'migration-error' });
		ui.showModal(_('Wireless configuration migration'), [
			E('p', {}, _('The existing wireless configuration needs to be changed for RoRE to function properly.')),
			E('p', {}, [ _('Upon pressing '), '"', _('Continue'), '"', _(', anonymous '), '"wifi-iface"',
				_(' sections will be assigned with a name in the form <em>wifinet#</em> and the network will be restarted to apply the updated configuration.') ]),
			error,
			E('div', { 'class': 'right' }, E('button', { 'class': 'btn cfb-button-action important', 'click': ui.createHandlerFn(this, function() {
				var offset = 0, chain = Promise.resolve();
				anon.forEach(function(s) {
					var f = freeName(offset);
					offset = f.n + 1;
					chain = chain.then(function() { return callRename('wireless', s['.name'], f.name); });
				});
				return chain.then(function() {
					return ui.changes.init();
				}).then(function() {
					return ui.changes.apply(false);
				}).catch(function(e) {
					L.dom.content(error, E('p', { 'class': 'alert-message error' }, [ T(_('The configuration could not be changed: %s').format(e.message)) ]));
				});
			}) }, _('Continue')))
		]);
	},

	/* The overview table: each radio followed by its networks. */
	drawOverview: function() {
		var self = this;
		return network.flushCache().then(function() {
			return Promise.all([network.getWifiDevices(), network.getWifiNetworks()]);
		}).then(function(r) {
			var radios = r[0].sort(function(a, b) { return a.getName() < b.getName() ? -1 : a.getName() > b.getName(); });
			self.radios = {};
			self.nets = {};
			radios.forEach(function(d) { self.radios[d.getName()] = d; });
			r[1].forEach(function(n) { self.nets[n.getName()] = n; });
			var table = E('table', { 'class': 'table cfb-section-table', 'id': 'wifi-overview' }, [
				E('tr', { 'class': 'tr cfb-section-table-titles' }, [ E('th', { 'class': 'th' }), E('th', { 'class': 'th' }), E('th', { 'class': 'th' }) ])
			]);
			radios.forEach(function(radio) {
				table.appendChild(self.radioRow(radio, r[1].filter(function(n) { return n.getWifiDeviceName() === radio.getName(); })));
				r[1].forEach(function(n) {
					if (n.getWifiDeviceName() === radio.getName()) table.appendChild(self.netRow(n, radio));
				});
			});
			var sec = E('div', { 'class': 'cfb-section cfb-tblsection', 'id': 'cfb-wireless-wifi-device' }, [
				E('h3', {}, _('Wireless Overview')), table ]);
			if (self.overview && self.overview.parentNode) self.overview.parentNode.replaceChild(sec, self.overview);
			else self.root.insertBefore(sec, self.root.firstChild);
			self.overview = sec;
		});
	},

	radioRow: function(radio, nets) {
		var name = radio.getName(), ro = !L.hasViewPermission(), busy = this.restarts[name] != null;
		var btn = function(cls, title, label, fn) {
			return E('button', { 'class': 'cfb-button cfb-button-' + cls, 'title': title,
				'disabled': (busy || (ro && cls !== 'scan')) ? '' : null, 'click': ui.createHandlerFn(this, fn) }, label);
		}.bind(this);
		return E('tr', { 'class': 'tr cfb-section-table-row wifi-radio', 'data-sid': name }, [
			E('td', { 'class': 'td', 'data-badge': '' }, [ E('span', { 'class': 'ifacebadge' }, [
				E('img', { 'src': L.resource('icons/wifi%s.png'.format(radio.isUp() ? '' : '_disabled')), 'alt': '' }), ' ', E('strong', {}, [ T(name) ]) ]) ]),
			E('td', { 'class': 'td', 'data-status': '' }, [ busy ? E('em', {}, _('Device is restarting…')) : radioStatus(radio, nets) ]),
			E('td', { 'class': 'td nowrap cfb-section-actions' }, E('div', {}, [
				btn('restart', _('Restart radio interface'), _('Restart'), function(ev) { return this.handleRestart(name, ev); }), ' ',
				btn('scan', _('Find and join network'), _('Scan'), function() { return this.handleScan(radio); }), ' ',
				btn('add', _('Provide new network'), _('Add'), function() { return this.handleAdd(radio); })
			]))
		]);
	},

	netRow: function(net, radio) {
		var self = this, sid = net.getName(), ro = !L.hasViewPermission();
		var off = disabledOf(net, radio);
		return E('tr', { 'class': 'tr cfb-section-table-row wifi-net', 'data-sid': sid }, [
			E('td', { 'class': 'td', 'data-badge': '' }, [ netBadge(net) ]),
			E('td', { 'class': 'td', 'data-status': '' }, [ netStatus(net, radio, this.changes) ]),
			E('td', { 'class': 'td nowrap cfb-section-actions' }, E('div', {}, [
				E('button', { 'class': 'cfb-button cfb-button-neutral cfb-button-toggle', 'title': off ? _('Enable this network') : _('Disable this network'),
					'disabled': ro ? '' : null, 'click': ui.createHandlerFn(this, function() { return self.handleToggle(sid); }) },
					off ? _('Enable') : _('Disable')), ' ',
				E('button', { 'class': 'cfb-button cfb-button-edit', 'title': _('Edit this network'),
					'click': ui.createHandlerFn(this, function() { return self.openEditor(sid); }) }, _('Edit')), ' ',
				E('button', { 'class': 'cfb-button cfb-button-remove', 'title': _('Delete this network'), 'disabled': ro ? '' : null,
					'click': ui.createHandlerFn(this, function() { return self.handleRemove(sid); }) }, _('Remove'))
			]))
		]);
	},

	/* The 5 s poll: restarts, then the live state of every row. */
	poll: function() {
		var self = this, jobs = [];
		Object.keys(this.restarts).forEach(function(name) {
			if (self.restarts[name] === '') {
				self.restarts[name] = '1';
				jobs.push(fs.exec('/sbin/wifi', ['up', name]).then(function(r) {
					if (r && r.code != null && r.code !== 0) throw new Error(r.stderr || r.stdout || 'exit status %d'.format(r.code));
				}).catch(function(e) {
					ui.addNotification(null, E('p', {}, [ T(_('Unable to restart the radio: %s').format(e.message)) ]), 'error');
				}));
			}
			else delete self.restarts[name];
		});
		return Promise.all(jobs).then(function() {
			return Promise.all([network.getHostHints(), network.flushCache().then(function() { return network.getWifiDevices(); }),
				L.resolveDefault(L.cfg.changes(), {})]);
		}).then(function(r) {
			self.hints = r[0];
			self.changes = r[2] || {};
			return Promise.all(r[1].map(function(radio) {
				return radio.getWifiNetworks().then(function(nets) { return [radio, nets]; });
			}));
		}).then(function(list) {
			var all = [];
			list.forEach(function(x) {
				var radio = x[0], nets = x[1];
				self.radios[radio.getName()] = radio;
				var row = rowOf(radio.getName());
				if (row) row.parentNode.replaceChild(self.radioRow(radio, nets), row);
				nets.forEach(function(n) {
					self.nets[n.getName()] = n;
					all.push(n);
					var nr = rowOf(n.getName());
					if (!nr || nr.hasAttribute('data-removing')) return;
					L.dom.content(nr.querySelector('[data-badge]'), netBadge(n));
					L.dom.content(nr.querySelector('[data-status]'), netStatus(n, radio, self.changes));
				});
			});
			if (self.editorStatus) {
				var n = self.nets[self.editorStatus.sid];
				if (n) L.dom.content(self.editorStatus.node, modalStatus(n, self.radios[n.getWifiDeviceName()]));
			}
			return Promise.all(all.map(function(n) {
				return L.resolveDefault(n.getAssocList(), []).then(function(l) { return l.map(function(s) { return [n, s]; }); });
			}));
		}).then(function(lists) {
			self.drawStations([].concat.apply([], lists));
		});
	},

	drawStations: function(list) {
		var self = this;
		var canDisconnect = list && list.some(function(x) { return x[0].isClientDisconnectSupported(); });
		var heads = [ _('Network'), _('MAC address'), _('Host'), _('Signal / Noise'), _('RX Rate / TX Rate') ];
		var table = E('table', { 'class': 'table assoclist', 'id': 'wifi_assoclist_table' }, [
			E('tr', { 'class': 'tr table-titles' }, heads.map(function(h) { return E('th', { 'class': 'th' }, h); })
				.concat(canDisconnect ? [ E('th', { 'class': 'th cfb-section-actions' }) ] : []))
		]);
		var empty = function(text) {
			table.appendChild(E('tr', { 'class': 'tr placeholder' }, E('td', { 'class': 'td', 'colspan': heads.length + 1 }, E('em', {}, text))));
		};
		if (list == null) empty(_('Collecting data...'));
		else if (!list.length) empty(_('No information available'));
		else list.forEach(function(x) {
			var n = x[0], st = x[1], radio = self.radios[n.getWifiDeviceName()];
			var pct = Math.min((st.signal + 110) / 70 * 100, 100);
			var actions = [];
			if (canDisconnect) {
				actions.push(E('td', { 'class': 'td cfb-section-actions' }, n.isClientDisconnectSupported()
					? E('button', { 'class': 'cfb-button cfb-button-remove', 'click': ui.createHandlerFn(self, function(ev) {
						var tr = ev.currentTarget.closest('tr');
						tr.style.opacity = 0.5;
						ev.currentTarget.classList.add('spinning');
						return n.disconnectClient(st.mac, true, 5, 60000);
					}) }, _('Disconnect')) : '-'));
			}
			table.appendChild(E('tr', { 'class': 'tr', 'data-mac': st.mac }, [
				E('td', { 'class': 'td nowrap' }, [ E('span', { 'class': 'ifacebadge' }, [
					E('img', { 'src': L.resource('icons/wifi%s.png'.format(n.isUp() ? '' : '_disabled')), 'alt': '', 'title': radio ? radio.getI18n() : '' }),
					' ', T(n.getShortName()), ' ', E('small', {}, [ T('(%s)'.format(n.getIfname())) ]) ]) ]),
				E('td', { 'class': 'td' }, [ T(st.mac) ]),
				E('td', { 'class': 'td' }, self.hints ? hostText(self.hints, st.mac) : [ T('?') ]),
				E('td', { 'class': 'td' }, [ signalBadge(pct, st.signal, st.noise, n.getMode()) ]),
				E('td', { 'class': 'td' }, [ E('span', {}, [ T(rateText(st.rx || {})) ]), E('br'), E('span', {}, [ T(rateText(st.tx || {})) ]) ])
			].concat(actions)));
		});
		L.dom.content(this.stations, [ E('h3', {}, _('Associated Stations')), table ]);
	},

	handleRestart: function(name, ev) {
		this.restarts[name] = '';
		var row = rowOf(name);
		if (row) {
			row.querySelectorAll('button').forEach(function(b) { b.disabled = true; });
			L.dom.content(row.querySelector('[data-status]'), E('em', {}, _('Device is restarting…')));
		}
		var t = ev && ev.currentTarget;
		if (t) window.setTimeout(function() { t.disabled = true; t.classList.add('spinning'); }, 0);
	},

	/* Stages the configuration and applies it without rollback; a failure
	 * of either is shown. */
	saveAndApply: function() {
		return L.cfg.save().then(function() {
			return ui.changes.init();
		}).then(function() {
			return ui.changes.apply(false);
		}).catch(function(e) {
			ui.addNotification(null, E('p', {}, [ T(_('The configuration could not be saved: %s').format(e.message)) ]), 'error');
		});
	},

	/* Enable or disable a network (and its radio with it). */
	toggle: function(sid) {
		var radioName = L.cfg.get('wireless', sid, 'device');
		if (L.cfg.get('wireless', sid, 'disabled') === '1' || L.cfg.get('wireless', radioName, 'disabled') === '1') {
			L.cfg.unset('wireless', sid, 'disabled');
			L.cfg.unset('wireless', radioName, 'disabled');
		}
		else {
			L.cfg.set('wireless', sid, 'disabled', '1');
			var others = L.cfg.sections('wireless', 'wifi-iface').filter(function(s) {
				return s.device === radioName && s['.name'] !== sid && s.disabled !== '1';
			});
			if (!others.length) L.cfg.set('wireless', radioName, 'disabled', '1');
		}
	},

	handleToggle: function(sid) {
		this.toggle(sid);
		return this.saveAndApply();
	},

	handleRemove: function(sid) {
		var row = rowOf(sid);
		if (row) { row.style.opacity = 0.5; row.setAttribute('data-removing', ''); }
		var self = this;
		L.cfg.remove('wireless', sid);
		return L.cfg.save().then(function() {
			return ui.changes.init();
		}).then(function() { return self.drawOverview(); }).catch(function(e) {
			ui.addNotification(null, E('p', {}, [ T(e.message) ]), 'error');
		});
	},

	handleAdd: function(radio) {
		var name = radio.getName();
		L.cfg.unset('wireless', name, 'disabled');
		var sid = freeName(countIfaces()).name;
		L.cfg.add('wireless', 'wifi-iface', sid);
		L.cfg.set('wireless', sid, 'device', name);
		L.cfg.set('wireless', sid, 'mode', 'ap');
		L.cfg.set('wireless', sid, 'ssid', 'Corvane');
		L.cfg.set('wireless', sid, 'encryption', 'none');
		this.added = sid;
		return this.openEditor(sid);
	},

	/* The editor: "Device Configuration" of the radio and "Interface
	 * Configuration" of the network, in one form over wireless, network
	 * and firewall. */
	openEditor: function(sid) {
		var self = this;
		return network.getWifiNetwork(sid).then(function(net) {
			var radioName = L.cfg.get('wireless', sid, 'device');
			return Promise.all([net, network.getWifiDevice(radioName), network.getHostHints(),
				L.resolveDefault(callTxPowerList(radioName), []), L.resolveDefault(callCountryList(radioName), [])]);
		}).then(function(r) {
			var net = r[0], radio = r[1], hints = r[2];
			var m = new form.Map('wireless');
			m.chain('network');
			if (L.cfg.isLoaded('firewall')) m.chain('firewall');
			self.buildRadioSection(m, radio, net, r[3], r[4]);
			var iface = self.buildIfaceSection(m, net, radio, hints);
			self.editorMap = m;
			return m.render().then(function(nodes) {
				if (iface && iface.mfpFollow) {
					nodes.addEventListener('widget-change', function(ev) { iface.mfpFollow(nodes, net.getName(), ev); });
					nodes.addEventListener('change', function(ev) { iface.mfpFollow(nodes, net.getName(), ev); });
				}
				var title = net.getI18n() || _('Edit wireless network');
				ui.showModal(E('span', {}, [ T(title) ]), [ nodes, E('div', { 'class': 'right' }, [
					E('button', { 'class': 'cfb-button', 'click': ui.createHandlerFn(self, 'closeEditor', false) }, _('Dismiss')), ' ',
					E('button', { 'class': 'cfb-button cfb-button-positive important', 'disabled': m.isReadonly() ? '' : null,
						'click': ui.createHandlerFn(self, 'closeEditor', true) }, _('Save'))
				]) ], 'cfb-modal');
			});
		});
	},

	closeEditor: function(save) {
		var self = this, m = this.editorMap;
		var done = function() {
			self.added = null;
			self.editorStatus = null;
			ui.hideModal();
			return ui.changes.init().then(function() { return self.drawOverview(); });
		};
		if (!save) {
			if (this.added) L.cfg.remove('wireless', this.added);
			return done();
		}
		return m.save(null, false).then(done).catch(function() {});
	},

	buildRadioSection: function(m, radio, net, txpowers, countries) {
		var self = this, rname = radio.getName(), type = radio.get('type');
		var s = m.section(form.NamedSection, rname, 'wifi-device', _('Device Configuration'));
		s.addremove = false;
		s.tab('general', _('General Setup'));
		s.tab('advanced', _('Advanced Settings'));
		var o;

		o = s.taboption('general', form.DummyValue, '_wifistat_modal', _('Status'));
		o.renderWidget = function() {
			var node = E('div', { 'id': this.cfbid(rname) }, [ modalStatus(net, radio) ]);
			self.editorStatus = { sid: net.getName(), node: node };
			return node;
		};

		o = s.taboption('general', form.Button, '_toggle', disabledOf(net, radio) ? _('Wireless network is disabled') : _('Wireless network is enabled'));
		o.inputtitle = disabledOf(net, radio) ? _('Enable') : _('Disable');
		o.inputstyle = disabledOf(net, radio) ? 'apply' : 'reset';
		o.onclick = function() {
			return m.parse().then(function() {
				self.toggle(net.getName());
				self.added = null;
				self.editorStatus = null;
				ui.hideModal();
				return self.saveAndApply();
			}).catch(function(e) {
				ui.addNotification(null, E('p', {}, [ T(e.message) ]), 'error');
			});
		};

		if (type !== 'mac80211') return;

		o = s.taboption('general', FrequencyValue, '_freq', _('Operating frequency'));

		o = s.taboption('general', form.Flag, 'legacy_rates', _('Allow legacy 802.11b rates'),
			_('Legacy or badly behaving devices may require legacy 802.11b rates to interoperate. Airtime efficiency may be significantly reduced where these are used. It is recommended to not allow 802.11b rates where possible.'));
		o.checkDepends = function(section_id) {
			var f = s.children.filter(function(c) { return c.option === '_freq'; })[0];
			var band = f && f.bandOf ? f.bandOf() : (L.cfg.get('wireless', rname, 'band') || (/a/.test(L.cfg.get('wireless', rname, 'hwmode') || '') ? '5g' : '2g'));
			return /2g/.test(band || '');
		};

		o = s.taboption('general', form.ListValue, 'txpower', _('Maximum transmit power'),
			_('Specifies the maximum transmit power the wireless radio may use. Depending on regulatory requirements and wireless usage, the actual transmit power may be reduced by the driver.'));
		o.value('', _('driver default'));
		txpowers.forEach(function(p) { o.value(String(p.dbm), '%d dBm (%d mW)'.format(p.dbm, p.mw)); });
		var cur = net.getTXPower(), offset = net.getTXPowerOffset();
		var after = ' - ' + _('Current power') + ': ' + (cur != null ? '%d dBm'.format(cur) : '<em>' + _('unknown') + '</em>');
		if (cur != null && offset) after += ' + %d dB offset = %s dBm'.format(offset, cur + offset);
		o.description = o.description + '<br />' + after;

		var cl = s.taboption('advanced', countries.length ? form.ListValue : form.Value, 'country', _('Country Code'));
		if (countries.length) {
			cl.value('', _('driver default'));
			countries.forEach(function(c) { cl.value(c.iso3166, '%s - %s'.format(c.iso3166, c.country)); });
		}
		cl.validate = function(section_id, v) {
			return v == null || v === '' || /^[A-Z0-9][A-Z0-9]$/.test(v) ? true : _('Use ISO/IEC 3166 alpha2 country codes.');
		};

		o = s.taboption('advanced', form.ListValue, 'cell_density', _('Coverage cell density'),
			_('Configures data rates based on the coverage cell density. Normal configures basic rates to 6, 12, 24 Mbps if legacy 802.11b rates are not used else to 5.5, 11 Mbps. High configures basic rates to 12, 24 Mbps if legacy 802.11b rates are not used else to the 11 Mbps rate. Very High configures 24 Mbps as the basic rate. Supported rates lower than the minimum basic rate are not offered.'));
		o.default = '0';
		o.value('0', _('Disabled'));
		o.value('1', _('Normal'));
		o.value('2', _('High'));
		o.value('3', _('Very High'));

		o = s.taboption('advanced', form.Flag, 'mu_beamformer', _('MU-MIMO'));
		o = s.taboption('advanced', form.Value, 'distance', _('Distance Optimization'), _('Distance to farthest network member in meters.'));
		o.placeholder = 'auto';
		o.datatype = 'or(range(0,114750),"auto")';
		o = s.taboption('advanced', form.Value, 'frag', _('Fragmentation Threshold'));
		o.placeholder = 'off';
		o.datatype = 'min(256)';
		o = s.taboption('advanced', form.Value, 'rts', _('RTS/CTS Threshold'));
		o.placeholder = 'off';
		o.datatype = 'uinteger';
		o = s.taboption('advanced', form.Flag, 'noscan', _('Force 40MHz mode'),
			_('Always use 40MHz channels even if the secondary channel overlaps. Using this option does not comply with IEEE 802.11n-2009!'));
		o = s.taboption('advanced', form.Flag, 'vendor_vht', _('Enable 256-QAM'), _('802.11n 2.4Ghz Only'));
		o = s.taboption('advanced', form.Value, 'beacon_int', _('Beacon Interval'));
		o.placeholder = 100;
		o.datatype = 'range(15,65535)';
	},

	buildIfaceSection: function(m, net, radio, hints) {
		var sid = net.getName(), type = radio.get('type'), mac = type === 'mac80211';
		var s = m.section(form.NamedSection, sid, 'wifi-iface', _('Interface Configuration'));
		s.addremove = false;
		s.tab('general', _('General Setup'));
		s.tab('encryption', _('Wireless Security'));
		s.tab('macfilter', _('MAC-Filter'));
		s.tab('advanced', _('Advanced Settings'));
		var o, each = function(list, fn) { list.forEach(fn); };
		var dep = function(opt, field, values, extra) {
			values.forEach(function(v) { var d = Object.assign({}, extra || {}); d[field] = v; opt.depends(d); });
		};
		var depModesEncs = function(opt, modes, encs) {
			modes.forEach(function(md) { encs.forEach(function(en) { opt.depends({ mode: md, encryption: en }); }); });
		};

		/* mode, with the WDS variants stored as mode and `wds` */
		var mode = s.taboption('general', form.ListValue, 'mode', _('Mode'));
		mode.value('ap', _('Access Point'));
		mode.value('sta', _('Client'));
		mode.value('adhoc', _('Ad-Hoc'));
		if (mac) {
			mode.value('mesh', _('802.11s'));
			mode.value('ahdemo', _('Pseudo Ad-Hoc (ahdemo)'));
			mode.value('monitor', _('Monitor'));
			mode.value('ap-wds', modeLabel('ap-wds'));
			mode.value('sta-wds', modeLabel('sta-wds'));
		}
		mode.cfgvalue = function(section_id) {
			var v = L.cfg.get('wireless', section_id, 'mode') || 'ap';
			return (v === 'ap' || v === 'sta') && L.cfg.get('wireless', section_id, 'wds') === '1' ? v + '-wds' : v;
		};
		mode.write = function(section_id, v) {
			if (v === 'ap-wds' || v === 'sta-wds') {
				L.cfg.set('wireless', section_id, 'mode', v.replace('-wds', ''));
				L.cfg.set('wireless', section_id, 'wds', '1');
			}
			else {
				L.cfg.set('wireless', section_id, 'mode', v);
				L.cfg.unset('wireless', section_id, 'wds');
			}
		};

		o = s.taboption('general', form.Value, 'mesh_id', _('Mesh Id'));
		o.depends('mode', 'mesh');
		o = s.taboption('advanced', form.Flag, 'mesh_fwding', _('Forward mesh peer traffic'));
		o.default = '1';
		o.rmempty = false;
		o.depends('mode', 'mesh');
		o = s.taboption('advanced', form.Value, 'mesh_rssi_threshold', _('RSSI threshold for joining'), _('0 = not using RSSI threshold, 1 = do not change driver default'));
		o.default = '0';
		o.rmempty = false;
		o.datatype = 'range(-255,1)';
		o.depends('mode', 'mesh');

		o = s.taboption('general', form.Value, 'ssid', '<abbr title="%s">%s</abbr>'.format(_('Extended Service Set Identifier'), _('ESSID')));
		o.datatype = 'maxlength(32)';
		dep(o, 'mode', ['ap', 'sta', 'adhoc', 'ahdemo', 'monitor', 'ap-wds', 'sta-wds', 'wds']);

		o = s.taboption('general', form.Value, 'bssid', '<abbr title="%s">%s</abbr>'.format(_('Basic Service Set Identifier'), _('BSSID')));
		o.datatype = 'macaddr';
		if (mac) dep(o, 'mode', ['adhoc', 'sta', 'sta-wds']);

		o = s.taboption('general', widgets.NetworkSelect, 'network', _('Network'),
			_('Choose the network(s) you want to attach to this wireless interface or fill out the <em>custom</em> field to define a new network.'));
		o.rmempty = true;
		o.multiple = true;
		o.novirtual = true;
		o.write = function(section_id, value) { return attachNetworks(section_id, L.toArray(value)); };
		o.remove = function(section_id) { return attachNetworks(section_id, []); };

		if (mac) {
			o = s.taboption('macfilter', form.ListValue, 'macfilter', _('MAC Address Filter'));
			o.value('', _('disable'));
			o.value('allow', _('Allow listed only'));
			o.value('deny', _('Allow all except listed'));
			dep(o, 'mode', ['ap', 'ap-wds']);
			o = s.taboption('macfilter', form.DynamicList, 'maclist', _('MAC-List'));
			o.datatype = 'macaddr';
			o.retain = true;
			dep(o, 'macfilter', ['allow', 'deny']);
			hints.getMACHints().forEach(function(h) { o.value(h[0], h[1] ? '%h (%h)'.format(h[0], h[1]) : '%h'.format(h[0])); });

			o = s.taboption('general', form.Flag, 'hidden', '%s <abbr title="%s">%s</abbr>'.format(_('Hide'), _('Extended Service Set Identifier'), _('ESSID')),
				_('Where the ESSID is hidden, clients may fail to roam and airtime efficiency may be significantly reduced.'));
			dep(o, 'mode', ['ap', 'ap-wds']);
			o = s.taboption('general', form.Flag, 'wmm', _('WMM Mode'), _('Where Wi-Fi Multimedia (WMM) Mode QoS is disabled, clients may be limited to 802.11a/802.11g rates.'));
			o.default = o.enabled;
			dep(o, 'mode', ['ap', 'ap-wds']);
			o = s.taboption('advanced', form.Flag, 'multicast_to_unicast', _('Multi To Unicast'),
				_('ARP, IPv4 and IPv6 (even 802.1Q) with multicast destination MACs are unicast to the STA MAC address. Note: This is not Directed Multicast Service (DMS) in 802.11v. Note: might break receiver STA multicast expectations.'));
			o = s.taboption('advanced', form.Flag, 'isolate', _('Isolate Clients'), _('Prevents client-to-client communication'));
			dep(o, 'mode', ['ap', 'ap-wds']);
			o = s.taboption('advanced', form.Value, 'ifname', _('Interface name'), _('Override default interface name'));
			o.optional = true;
			var kname = net.getIfname();
			o.placeholder = /^radio[0-9]+\.network[0-9]+$/.test(kname || '') ? '' : kname;
			o = s.taboption('advanced', form.Flag, 'short_preamble', _('Short Preamble'));
			o.default = o.enabled;
			o = s.taboption('advanced', form.Value, 'dtim_period', _('DTIM Interval'), _('Delivery Traffic Indication Message Interval'));
			o.optional = true;
			o.placeholder = 2;
			o.datatype = 'range(1,255)';
			o = s.taboption('advanced', form.Value, 'wpa_group_rekey', _('Time interval for rekeying GTK'), _('sec'));
			o.optional = true;
			o.placeholder = 600;
			o.datatype = 'uinteger';
			o = s.taboption('advanced', form.Flag, 'skip_inactivity_poll', _('Disable Inactivity Polling'));
			o.optional = true;
			o = s.taboption('advanced', form.Value, 'max_inactivity', _('Station inactivity limit'), _('sec'));
			o.optional = true;
			o.placeholder = 300;
			o.datatype = 'uinteger';
			o = s.taboption('advanced', form.Value, 'max_listen_interval', _('Maximum allowed Listen Interval'));
			o.optional = true;
			o.placeholder = 65535;
			o.datatype = 'uinteger';
			o = s.taboption('advanced', form.Flag, 'disassoc_low_ack', _('Disassociate On Low Acknowledgement'), _('Allow AP mode to disconnect STAs based on low ACK condition'));
			o.default = o.enabled;
		}

		/* encryption and cipher, stored together as "<encryption>+<cipher>" */
		var encChoices = encryptionChoices(type).sort(function(a, b) { return b[2] - a[2]; });
		var enc = s.taboption('encryption', form.ListValue, 'encryption', _('Encryption'));
		encChoices.forEach(function(e) { enc.value(e[0], '%s (%s)'.format(e[1], strengthText(e[2]))); });
		dep(enc, 'mode', ['ap', 'sta', 'adhoc', 'ahdemo', 'ap-wds', 'sta-wds', 'mesh']);
		if (mac && !ap() && !sta())
			enc.description = _('WPA-Encryption requires wpa_supplicant (for client mode) or hostapd (for AP and ad-hoc mode) to be installed.');
		var labelOf = function(v) { var e = encChoices.filter(function(x) { return x[0] === v; })[0]; return e ? e[1] : v; };
		enc.cfgvalue = function(section_id) { return encryptionOf(L.cfg.get('wireless', section_id, 'encryption')) || 'none'; };
		/* (validated while drawn too, before the mode's widget exists) */
		if (mac) enc.validate = function(section_id, v) {
			return checkModeEncryption(mode.formvalue(section_id) || mode.cfgvalue(section_id), v, labelOf(v));
		};

		var cipher = s.taboption('encryption', form.ListValue, 'cipher', _('Cipher'));
		cipher.value('auto', _('auto'));
		cipher.value('ccmp', _('Force CCMP (AES)'));
		cipher.value('tkip', _('Force TKIP'));
		cipher.value('tkip+ccmp', _('Force TKIP and CCMP (AES)'));
		dep(cipher, 'encryption', CIPHER_MODES);
		cipher.cfgvalue = function(section_id) { return cipherOf(L.cfg.get('wireless', section_id, 'encryption')); };
		var writeEnc = function(section_id) {
			var e = enc.formvalue(section_id), c = cipher.isActive(section_id) ? cipher.formvalue(section_id) : null;
			var v = e + (['tkip', 'ccmp', 'tkip+ccmp'].indexOf(c) >= 0 ? '+' + c : '');
			L.cfg.set('wireless', section_id, 'encryption', v);
			if (EAP_MODES.indexOf(e) >= 0) L.cfg.unset('wireless', section_id, 'key');
		};
		enc.write = writeEnc;
		cipher.write = writeEnc;
		cipher.remove = function() {};
		cipher.parse = function(section_id) {
			if (!this.isActive(section_id) || !this.isRendered(section_id) || this.map.isReadonly()) return Promise.resolve();
			if (this.formvalue(section_id) !== this.cfgvalue(section_id)) writeEnc(section_id);
			return Promise.resolve();
		};

		/* keys */
		o = s.taboption('encryption', form.Value, '_wpa_key', _('Key'));
		o.cfgoption = 'key';
		o.password = true;
		o.datatype = 'wpakey';
		o.rmempty = true;
		dep(o, 'encryption', WPA_KEY_MODES);
		o.cfgvalue = function(section_id) {
			var k = L.cfg.get('wireless', section_id, 'key');
			return /^[1-4]$/.test(k || '') ? null : k;
		};
		o.write = function(section_id, v) {
			L.cfg.set('wireless', section_id, 'key', v);
			[1, 2, 3, 4].forEach(function(i) { L.cfg.unset('wireless', section_id, 'key' + i); });
		};

		o = s.taboption('encryption', form.ListValue, '_wep_key', _('Used Key Slot'));
		o.cfgoption = 'key';
		dep(o, 'encryption', WEP_MODES);
		each([1, 2, 3, 4], function(i) { o.value(String(i), _('Key #%d').format(i)); });
		o.cfgvalue = function(section_id) {
			var k = L.cfg.get('wireless', section_id, 'key');
			return /^[1-4]$/.test(k || '') ? k : null;
		};

		each([1, 2, 3, 4], function(i) {
			var k = s.taboption('encryption', form.Value, 'key' + i, _('Key #%d').format(i));
			k.password = true;
			k.datatype = 'wepkey';
			k.rmempty = true;
			dep(k, 'encryption', WEP_MODES);
			k.write = function(section_id, v) { L.cfg.set('wireless', section_id, 'key' + i, wepKeyValue(v)); };
		});

		if (!mac) return s;

		var apModes = ['ap', 'ap-wds'];
		/* RADIUS and dynamic authorization */
		[['auth_server', _('Radius-Authentication-Server'), 'host(0)'], ['auth_port', _('Radius-Authentication-Port'), 'port', 1812],
			['auth_secret', _('Radius-Authentication-Secret'), null, null, true], ['acct_server', _('Radius-Accounting-Server'), 'host(0)'],
			['acct_port', _('Radius-Accounting-Port'), 'port', 1813], ['acct_secret', _('Radius-Accounting-Secret'), null, null, true],
			['dae_client', _('DAE-Client'), 'host(0)'], ['dae_port', _('DAE-Port'), 'port', 3799], ['dae_secret', _('DAE-Secret'), null, null, true]
		].forEach(function(x) {
			var r = s.taboption('encryption', form.Value, x[0], x[1], x[3] ? _('Default %d').format(x[3]) : null);
			r.optional = true;
			if (x[2]) r.datatype = x[2];
			if (x[4]) r.password = true;
			depModesEncs(r, apModes, EAP_MODES);
		});

		/* conditions over many mode and encryption pairs, evaluated as a
		 * whole rather than as one dependency per pair */
		var valueOf = function(name, section_id) {
			var x = s.children.filter(function(c) { return c.option === name; })[0];
			if (!x) return null;
			var v = x.isRendered(section_id) ? x.formvalue(section_id) : null;
			return v != null ? v : x.cfgvalue(section_id);
		};
		var when = function(opt, cond) {
			opt.checkDepends = function(section_id) { return cond(section_id); };
			return opt;
		};
		var inList = function(name, list) { return function(sid) { return list.indexOf(valueOf(name, sid)) >= 0; }; };
		var all = function() {
			var fns = Array.prototype.slice.call(arguments);
			return function(sid) { return fns.every(function(f) { return f(sid); }); };
		};

		/* roaming: 802.11k, v and r */
		var kvEncs = ['wpa', 'wpa2', 'psk', 'psk2', 'psk-mixed', 'sae', 'sae-mixed'];
		var flag = function(name, label, descr, on) {
			var f = s.taboption('encryption', form.Flag, name, label, descr);
			if (on) f.default = f.enabled;
			return f;
		};
		o = flag('ieee80211k', _('802.11k'), _('Enables The 802.11k standard provides information to discover the best available access point'));
		depModesEncs(o, apModes, kvEncs);
		each(['rrm_neighbor_report', 'rrm_beacon_report'], function(n) {
			var f = flag(n, n === 'rrm_neighbor_report' ? _('Enable neighbor report via radio measurements') : _('Enable beacon report via radio measurements'), null, true);
			f.depends('ieee80211k', '1');
		});
		o = flag('ieee80211v', _('802.11v'), _('Enables 802.11v allows client devices to exchange information about the network topology,tating overall improvement of the wireless network.'));
		depModesEncs(o, apModes, kvEncs);
		o = flag('wnm_sleep_mode', _('extended sleep mode for stations'), null, true);
		o.depends('ieee80211v', '1');
		o = flag('bss_transition', _('BSS Transition Management'), null, true);
		o.depends('ieee80211v', '1');
		o = s.taboption('encryption', form.ListValue, 'time_advertisement', _('Time advertisement') + '"');
		o.value('0', _('disabled'));
		o.value('2', _('UTC time at which the TSF timer is 0'));
		o.default = '0';
		o.depends('ieee80211v', '1');
		o = s.taboption('encryption', form.Value, 'time_zone', _('Local time zone as specified in 8.3 of IEEE Std 1003.1-2004'));
		o.placeholder = 'UTC8';
		o.depends('time_advertisement', '2');
		var ftEncs = EAP_MODES.concat(ap('11r') || ap('eap') ? ['psk', 'psk2', 'psk-mixed', 'sae', 'sae-mixed'] : []);
		o = flag('ieee80211r', _('802.11r Fast Transition'), _('Enables fast roaming among access points that belong to the same Mobility Domain'));
		depModesEncs(o, apModes, ftEncs);
		o = s.taboption('encryption', form.Value, 'nasid', _('NAS ID'),
			_('Used for two different purposes: RADIUS NAS ID and 802.11r R0KH-ID. Not needed with normal WPA(2)-PSK.'));
		depModesEncs(o, apModes, EAP_MODES);
		o.depends('ieee80211r', '1');
		var ft = function(cls, name, label, descr, placeholder, datatype) {
			var v = s.taboption('encryption', cls, name, label, descr);
			if (placeholder != null) v.placeholder = placeholder;
			if (datatype) v.datatype = datatype;
			v.depends('ieee80211r', '1');
			return v;
		};
		ft(form.Value, 'mobility_domain', _('Mobility Domain'), _('4-character hexadecimal ID'), '4f57', 'and(hexstring,length(4))');
		ft(form.Value, 'reassociation_deadline', _('Reassociation Deadline'), _('time units (TUs / 1.024 ms) [1000-65535]'), '1000', 'range(1000,65535)');
		o = ft(form.ListValue, 'ft_over_ds', _('FT protocol'));
		o.value('0', _('FT over the Air'));
		o.value('1', _('FT over DS'));
		o.default = '0';
		o = ft(form.Flag, 'ft_psk_generate_local', _('Generate PMK locally'),
			_('When using a PSK, the PMK can be automatically generated. When enabled, the R0/R1 key options below are not applied. Disable this to use the R0 and R1 key options.'));
		o.default = o.enabled;
		o.rmempty = false;
		ft(form.Value, 'r0_key_lifetime', _('R0 Key Lifetime'), _('minutes'), '10000', 'uinteger');
		ft(form.Value, 'r1_key_holder', _('R1 Key Holder'), _('6-octet identifier as a hex string - no colons'), '00004f577274', 'and(hexstring,length(12))');
		ft(form.Flag, 'pmk_r1_push', _('PMK R1 Push'));
		ft(form.DynamicList, 'r0kh', _('External R0 Key Holder List'),
			_('List of R0KHs in the same Mobility Domain. <br />Format: MAC-address,NAS-Identifier,128-bit key as hex string. <br />This list is used to map R0KH-ID (NAS Identifier) to a destination MAC address when requesting PMK-R1 key from the R0KH that the STA used during the Initial Mobility Domain Association.'));
		ft(form.DynamicList, 'r1kh', _('External R1 Key Holder List'),
			_('List of R1KHs in the same Mobility Domain. <br />Format: MAC-address,R1KH-ID as 6 octets with colons,128-bit key as hex string. <br />This list is used to map R1KH-ID to a destination MAC address when sending PMK-R1 key from the R0KH. This is also the list of authorized R1KHs in the MD that can request PMK-R1 keys.'));

		/* client EAP */
		var staModes = ['sta', 'sta-wds'];
		var eapOpt = function(cls, name, label, descr, types, inner) {
			var v = s.taboption('encryption', cls, name, label, descr);
			return when(v, all(inList('mode', staModes), inList('encryption', EAP_MODES),
				types ? inList('eap_type', types) : function() { return true; },
				inner ? inList('auth', ['EAP-TLS']) : function() { return true; }));
		};
		o = eapOpt(form.ListValue, 'eap_type', _('EAP-Method'));
		[['tls', 'TLS'], ['ttls', 'TTLS'], ['peap', 'PEAP'], ['fast', 'FAST']].forEach(function(x) { o.value(x[0], x[1]); });
		var tunnel = ['fast', 'peap', 'ttls'];
		each([['', false], ['2', true]], function(x) {
			var sfx = x[0], inner = x[1], types = inner ? tunnel : null;
			var sys = eapOpt(form.Flag, 'ca_cert' + sfx + '_usesystem', inner ? _('Use system certificates for inner-tunnel') : _('Use system certificates'),
				_('Validate server certificate using built-in system CA bundle,<br />requires the "ca-bundle" package'), types, inner);
			sys.enabled = '1';
			sys.disabled = '0';
			sys.validate = function(section_id, v) {
				return v === '1' && !L.hasSystemFeature('cabundle') ? _('This option cannot be used because the ca-bundle package is not installed.') : true;
			};
			var ca = eapOpt(form.FileUpload, 'ca_cert' + sfx, inner ? _('Path to inner CA-Certificate') : _('Path to CA-Certificate'), null, types, inner);
			var caCond = ca.checkDepends;
			when(ca, function(sid) { return caCond(sid) && valueOf('ca_cert' + sfx + '_usesystem', sid) !== '1'; });
			eapOpt(form.Value, 'subject_match' + sfx, inner ? _('Inner certificate constraint (Subject)') : _('Certificate constraint (Subject)'),
				_('Certificate constraint substring - e.g. /CN=wifi.mycompany.com<br />See `logread -f` during handshake for actual values'), types, inner);
			eapOpt(form.DynamicList, 'altsubject_match' + sfx, inner ? _('Inner certificate constraint (SAN)') : _('Certificate constraint (SAN)'),
				_('Certificate constraint(s) via Subject Alternate Name values<br />(supported attributes: EMAIL, DNS, URI) - e.g. DNS:wifi.mycompany.com'), types, inner);
			eapOpt(form.DynamicList, 'domain_match' + sfx, inner ? _('Inner certificate constraint (Domain)') : _('Certificate constraint (Domain)'),
				_('Certificate constraint(s) against DNS SAN values (if available)<br />or Subject CN (exact match)'), types, inner);
			eapOpt(form.DynamicList, 'domain_suffix_match' + sfx, inner ? _('Inner certificate constraint (Wildcard)') : _('Certificate constraint (Wildcard)'),
				_('Certificate constraint(s) against DNS SAN values (if available)<br />or Subject CN (suffix match)'), types, inner);
			var tlsOnly = inner ? tunnel : ['tls'];
			eapOpt(form.FileUpload, 'client_cert' + sfx, inner ? _('Path to inner Client-Certificate') : _('Path to Client-Certificate'), null, tlsOnly, inner);
			eapOpt(form.FileUpload, 'priv_key' + sfx, inner ? _('Path to inner Private Key') : _('Path to Private Key'), null, tlsOnly, inner);
			var pw = eapOpt(form.Value, 'priv_key' + sfx + '_pwd', inner ? _('Password of inner Private Key') : _('Password of Private Key'), null, tlsOnly, inner);
			pw.password = true;
		});
		o = eapOpt(form.ListValue, 'auth', _('Authentication'), null, tunnel);
		[['PAP', 'PAP'], ['CHAP', 'CHAP'], ['MSCHAP', 'MSCHAP'], ['MSCHAPV2', 'MSCHAPv2'], ['EAP-GTC', 'EAP-GTC'], ['EAP-MD5', 'EAP-MD5'],
			['EAP-MSCHAPV2', 'EAP-MSCHAPv2'], ['EAP-TLS', 'EAP-TLS']].forEach(function(x) { o.value(x[0], x[1]); });
		var eapType = s.children.filter(function(c) { return c.option === 'eap_type'; })[0];
		o.validate = function(section_id, v) {
			var t = eapType.formvalue(section_id) || eapType.cfgvalue(section_id);
			return ['PAP', 'CHAP', 'MSCHAP', 'MSCHAPV2'].indexOf(v) >= 0 && t !== 'ttls'
				? _('This authentication type is not applicable to the selected EAP method.') : true;
		};
		eapOpt(form.Value, 'identity', _('Identity'), null, tunnel.concat(['tls']));
		eapOpt(form.Value, 'anonymous_identity', _('Anonymous Identity'), null, tunnel.concat(['tls']));
		o = eapOpt(form.Value, 'password', _('Password'), null, tunnel);
		o.password = true;

		/* management frame protection */
		var mfpEncs = ['owe', 'psk2', 'psk-mixed', 'sae', 'sae-mixed', 'wpa2', 'wpa3', 'wpa3-mixed'];
		o = s.taboption('encryption', form.ListValue, 'ieee80211w', _('802.11w Management Frame Protection'),
			_('Note: Some wireless drivers do not fully support 802.11w. E.g. mwlwifi may have problems'));
		o.value('0', _('Disabled'));
		o.value('1', _('Optional'));
		o.value('2', _('Required'));
		depModesEncs(o, ['ap', 'ap-wds', 'sta', 'sta-wds'], mfpEncs);
		var mfpDefault = function(section_id) {
			var e = enc.formvalue(section_id) || enc.cfgvalue(section_id);
			return ['sae', 'owe', 'wpa3', 'wpa3-mixed'].indexOf(e) >= 0 ? '2' : e === 'sae-mixed' ? '1' : '0';
		};
		o.default = mfpDefault;
		o.cfgvalue = function(section_id) { return L.cfg.get('wireless', section_id, 'ieee80211w'); };
		var mfp = o;
		o.parse = function(section_id) {
			if (this.map.isReadonly() || !this.isRendered(section_id)) return Promise.resolve();
			var cur = this.cfgvalue(section_id);
			if (!this.isActive(section_id)) {
				if (cur != null) L.cfg.unset('wireless', section_id, 'ieee80211w');
				return Promise.resolve();
			}
			var v = this.formvalue(section_id);
			if (v === mfpDefault(section_id)) { if (cur != null) L.cfg.unset('wireless', section_id, 'ieee80211w'); }
			else if (v !== cur) L.cfg.set('wireless', section_id, 'ieee80211w', v);
			return Promise.resolve();
		};
		/* the shown default follows the chosen encryption while the
		 * option is unset and untouched */
		s.mfpFollow = function(root, section_id, ev) {
			var sel = root.querySelector('select[id="%s"]'.format(cssEscape(mfp.cfbid(section_id))));
			if (!sel) return;
			if (ev && ev.target && (ev.target === sel || sel.contains(ev.target))) sel.setAttribute('data-touched', '');
			if (mfp.cfgvalue(section_id) == null && !sel.hasAttribute('data-touched')) sel.value = mfpDefault(section_id);
		};
		each([['ieee80211w_max_timeout', _('802.11w maximum timeout'), _('802.11w Association SA Query maximum timeout'), 1000],
			['ieee80211w_retry_timeout', _('802.11w retry timeout'), _('802.11w Association SA Query retry timeout'), 201]], function(x) {
			var t = s.taboption('encryption', form.Value, x[0], x[1], x[2]);
			t.placeholder = x[3];
			t.datatype = 'uinteger';
			t.depends('ieee80211w', '1');
			t.depends('ieee80211w', '2');
		});

		o = s.taboption('encryption', form.Flag, 'wpa_disable_eapol_key_retries', _('Enable key reinstallation (KRACK) countermeasures'),
			_('Complicates key reinstallation attacks on the client side by disabling retransmission of EAPOL-Key frames that are used to install keys. This workaround might cause interoperability issues and reduced robustness of key negotiation especially in environments with heavy traffic load.'));
		depModesEncs(o, apModes, ['psk2', 'psk-mixed', 'sae', 'sae-mixed', 'wpa2', 'wpa3', 'wpa3-mixed']);

		if (ap('wps') && sta()) {
			o = s.taboption('encryption', form.Flag, 'wps_pushbutton', _('Enable WPS pushbutton, requires WPA(2)-PSK/WPA3-SAE'));
			o.enabled = '1';
			o.disabled = '0';
			dep(o, 'encryption', ['psk', 'psk2', 'psk-mixed', 'sae', 'sae-mixed']);
		}
		return s;
	},

	/* Scan: a dialog over the radio's scan results, refreshed by the poll. */
	handleScan: function(radio) {
		var self = this, cache = {};
		var table = E('table', { 'class': 'table', 'id': 'wifi-scan-results' }, [
			E('tr', { 'class': 'tr table-titles' }, [ _('Signal'), _('SSID'), _('Channel'), _('Mode'), _('BSSID'), _('Encryption') ]
				.map(function(h) { return E('th', { 'class': 'th' }, h); }).concat([ E('th', { 'class': 'th cfb-section-actions' }) ])),
			E('tr', { 'class': 'tr placeholder' }, E('td', { 'class': 'td', 'colspan': 7 }, E('em', { 'class': 'spinning' }, _('Starting wireless scan...'))))
		]);
		var stop = E('button', { 'class': 'btn', 'style': 'display:none', 'click': function() {
			if (L.Poll.remove(scan)) { L.dom.content(stop, _('Start refresh')); }
			else { L.Poll.add(scan); L.Poll.start(); L.dom.content(stop, _('Stop refresh')); }
		} }, _('Stop refresh'));
		var scan = function() {
			return radio.getScanList().then(function(results) {
				L.toArray(results).forEach(function(r) { r.stale = false; cache[r.bssid] = r; });
				var list = Object.keys(cache).map(function(k) { return cache[k]; });
				list.sort(function(a, b) {
					return ((b.quality || 0) - (a.quality || 0)) || ((a.channel || 0) - (b.channel || 0)) ||
						((a.ssid || '') < (b.ssid || '') ? -1 : (a.ssid || '') > (b.ssid || '') ? 1 : 0) ||
						(a.bssid < b.bssid ? -1 : a.bssid > b.bssid ? 1 : 0);
				});
				while (table.children.length > 1) table.removeChild(table.lastChild);
				list.forEach(function(r) {
					var pct = r.quality && r.quality_max ? Math.floor((100 / r.quality_max) * r.quality) : 0;
					table.appendChild(E('tr', { 'class': 'tr', 'data-bssid': r.bssid, 'style': r.stale ? 'opacity:0.5' : null }, [
						E('td', { 'class': 'td' }, [ signalBadge(pct, r.signal, r.noise) ]),
						E('td', { 'class': 'td' }, [ r.ssid != null ? T(r.ssid) : E('em', {}, _('hidden')) ]),
						E('td', { 'class': 'td' }, [ T(r.channel) ]),
						E('td', { 'class': 'td' }, [ T(r.mode) ]),
						E('td', { 'class': 'td' }, [ T(r.bssid) ]),
						E('td', { 'class': 'td' }, [ T(network.formatWifiEncryption(r.encryption) || _('None')) ]),
						E('td', { 'class': 'td cfb-section-actions' }, E('button', { 'class': 'cfb-button cfb-button-action important',
							'click': ui.createHandlerFn(self, function() { L.Poll.remove(scan); return self.handleJoin(radio, r); }) }, _('Join Network')))
					]));
				});
				list.forEach(function(r) { r.stale = true; });
				stop.style.display = '';
			}).catch(function(e) {
				while (table.children.length > 1) table.removeChild(table.lastChild);
				table.appendChild(E('tr', { 'class': 'tr placeholder' }, E('td', { 'class': 'td', 'colspan': 7 }, [ E('em', {}, [ T(e.message) ]) ])));
			});
		};
		this.scanFn = scan;
		ui.showModal(_('Join Network: Wireless Scan'), [ E('div', { 'style': 'overflow-x:auto' }, table), E('div', { 'class': 'right' }, [ stop, ' ',
			E('button', { 'class': 'btn', 'click': function() { L.Poll.remove(scan); ui.hideModal(); } }, _('Dismiss')) ]) ]);
		L.Poll.add(scan);
		L.Poll.start();
		return Promise.resolve();
	},

	/* The join dialog over one scan result. */
	handleJoin: function(radio, bss) {
		var self = this;
		var enc = bss.encryption || {};
		var auth = L.toArray(enc.authentication), versions = L.toArray(enc.wpa);
		var isSAE = auth.indexOf('sae') >= 0, isPSK = auth.indexOf('psk') >= 0;
		var isWEP = !!(enc.enabled && Array.isArray(enc.wep) && !versions.length);
		var needKey = isWEP || (versions.length && (isPSK || isSAE));
		var m = new form.Map('wireless');
		m.data = L.cfg;
		var s = m.section(form.NamedSection, '_new_');
		s.cfgsections = function() { return ['_new_']; };
		s.parse = function() { return Promise.resolve(); };
		var o, ssid = null, key = null;
		if (bss.ssid == null) {
			ssid = s.option(form.Value, 'name_ssid', _('Network SSID'), _('The correct SSID must be manually specified when joining a hidden wireless network'));
			ssid.rmempty = false;
		}
		var replace = s.option(form.Flag, 'replace', _('Replace wireless configuration'), _('Check this option to delete the existing networks from this radio.'));
		var name = s.option(form.Value, 'name', _('Name of the new network'),
			_('The allowed characters are: <code>A-Z</code>, <code>a-z</code>, <code>0-9</code> and <code>_</code>'));
		name.datatype = 'cfgname';
		name.rmempty = false;
		var used = function(n) {
			var c = L.cfg.get('network', n);
			if (c && c['.type'] !== 'interface') return true;
			if (c && c['.type'] === 'interface') return !network.instantiateNetwork(n).isEmpty();
			return false;
		};
		var def = 'wwan';
		for (var i = 2; used(def); i++) def = 'wwan' + i;
		name.default = def;
		name.validate = function(sid, v) { return used(v) ? _('The network name is already used') : true; };
		if (needKey) {
			key = s.option(form.Value, 'key', isWEP ? _('WEP passphrase') : _('WPA passphrase'), _('Specify the secret encryption key here.'));
			key.password = true;
			key.rmempty = false;
			key.datatype = isWEP ? 'wepkey' : 'wpakey';
		}
		var lock = null;
		if (bss.ssid != null) {
			lock = s.option(form.Flag, 'lock', _('Lock to BSSID'),
				_('Instead of joining any network with a matching SSID, only connect to the BSSID <code>%h</code>.').format(bss.bssid));
			lock.default = '0';
		}
		var zone = s.option(widgets.ZoneSelect, 'zone', _('Create / Assign firewall-zone'),
			_('Choose the firewall zone you want to assign to this interface. Select <em>unspecified</em> to remove the interface from the associated zone or fill out the <em>custom</em> field to define a new zone and attach the interface to it.'));
		zone.default = 'wan';
		var error = E('div', { 'class': 'join-error' });
		return m.render().then(function(nodes) {
			ui.showModal(E('span', {}, [ T(_('Joining Network: %q').format(bss.ssid != null ? bss.ssid : bss.bssid)) ]), [ nodes, error, E('div', { 'class': 'right' }, [
				E('button', { 'class': 'btn', 'click': function() { ui.hideModal(); } }, _('Cancel')), ' ',
				E('button', { 'class': 'cfb-button cfb-button-positive important', 'click': ui.createHandlerFn(self, function() {
					var n = name.formvalue('_new_');
					if (!name.isValid('_new_') || n == null || n === '' || used(n)) return;
					if (key && (!key.isValid('_new_') || !key.formvalue('_new_'))) return;
					if (ssid && !ssid.formvalue('_new_')) return;
					return self.join(radio, bss, {
						replace: replace.formvalue('_new_') === '1', name: n, key: key ? key.formvalue('_new_') : null,
						lock: lock ? lock.formvalue('_new_') === '1' : false, ssid: ssid ? ssid.formvalue('_new_') : null,
						zone: zone.formvalue('_new_'), isWEP: isWEP, isSAE: isSAE, isPSK: isPSK, versions: versions
					}).catch(function(e) {
						L.dom.content(error, E('p', { 'class': 'alert-message error' }, [ T(e.message) ]));
					});
				}) }, _('Submit'))
			]) ]);
		});
	},

	/* Stages what joining asks for, then opens the editor on the new network. */
	join: function(radio, bss, j) {
		var self = this, rname = radio.getName();
		var count = countIfaces();
		if (j.replace)
			L.cfg.sections('wireless', 'wifi-iface').forEach(function(s) { if (s.device === rname) L.cfg.remove('wireless', s['.name']); });
		if (L.cfg.get('wireless', rname, 'disabled') === '1') {
			L.cfg.sections('wireless', 'wifi-iface').forEach(function(s) { if (s.device === rname) L.cfg.set('wireless', s['.name'], 'disabled', '1'); });
			L.cfg.unset('wireless', rname, 'disabled');
		}
		var sid = freeName(count).name;
		L.cfg.add('wireless', 'wifi-iface', sid);
		L.cfg.set('wireless', sid, 'device', rname);
		L.cfg.set('wireless', sid, 'mode', bss.mode === 'Ad-Hoc' ? 'adhoc' : 'sta');
		L.cfg.set('wireless', sid, 'network', j.name);
		if (bss.ssid != null) {
			L.cfg.set('wireless', sid, 'ssid', bss.ssid);
			if (j.lock) L.cfg.set('wireless', sid, 'bssid', bss.bssid);
		}
		else if (bss.bssid) L.cfg.set('wireless', sid, 'bssid', bss.bssid);
		if (j.ssid) L.cfg.set('wireless', sid, 'ssid', j.ssid);
		if (j.isSAE) {
			L.cfg.set('wireless', sid, 'encryption', 'sae');
			L.cfg.set('wireless', sid, 'key', j.key);
		}
		else if (j.isPSK && j.versions.length) {
			var e = null;
			for (var i = j.versions.length - 1; i >= 0 && !e; i--) {
				if (j.versions[i] === 2) e = 'psk2';
				else if (j.versions[i] === 1) e = 'psk';
			}
			L.cfg.set('wireless', sid, 'encryption', e || 'psk2');
			L.cfg.set('wireless', sid, 'key', j.key);
		}
		else if (j.isWEP) {
			L.cfg.set('wireless', sid, 'encryption', 'wep-open');
			L.cfg.set('wireless', sid, 'key', '1');
			L.cfg.set('wireless', sid, 'key1', wepKeyValue(j.key));
		}
		else L.cfg.set('wireless', sid, 'encryption', 'none');
		return network.addNetwork(j.name, { proto: 'dhcp' }).then(function(net) {
			if (!net) throw new Error(_('The network name is already used'));
			return L.cfg.isLoaded('firewall') ? firewall.deleteNetwork(j.name).then(function() {
				if (!j.zone) return null;
				return firewall.getZone(j.zone).then(function(z) { return z || firewall.addZone(j.zone); }).then(function(z) {
					if (z) z.addNetwork(j.name);
				});
			}) : null;
		}).then(function() {
			return L.cfg.save();
		}).then(function() {
			ui.hideModal();
			return ui.changes.init();
		}).then(function() {
			return self.drawOverview();
		}).then(function() {
			return self.openEditor(sid);
		});
	}
});

/* Attaches a wireless network to the chosen interfaces (creating missing
 * ones, making a non-empty one a bridge) and detaches it from the others. */
function attachNetworks(section_id, chosen) {
	var current = L.toArray(L.cfg.get('wireless', section_id, 'network'));
	return network.getDevice(section_id).then(function(dev) {
		var jobs = chosen.filter(function(n) { return current.indexOf(n) < 0; }).map(function(n) {
			return network.getNetwork(n).then(function(net) {
				return net || network.addNetwork(n, { proto: 'none' });
			}).then(function(net) {
				if (!net) return;
				if (!net.isEmpty()) {
					var d = net.getDevice();
					while (d && d.getType() === 'vlan' && d.getParent && d.getParent()) d = d.getParent();
					if (!(d && d.isBridge && d.isBridge()) && !net.isBridge()) net.set('type', 'bridge');
				}
				if (!net.addDevice(dev || section_id)) {
					var l = L.toArray(L.cfg.get('wireless', section_id, 'network'));
					if (l.indexOf(n) < 0) L.cfg.set('wireless', section_id, 'network', l.concat([n]));
				}
			});
		});
		return Promise.all(jobs).then(function() {
			return Promise.all(current.filter(function(n) { return chosen.indexOf(n) < 0; }).map(function(n) {
				return network.getNetwork(n).then(function(net) {
					if (!net || !net.deleteDevice(dev || section_id)) {
						var l = L.toArray(L.cfg.get('wireless', section_id, 'network')).filter(function(x) { return x !== n; });
						L.cfg.set('wireless', section_id, 'network', l.length ? l : null);
					}
				});
			}));
		});
	});
}

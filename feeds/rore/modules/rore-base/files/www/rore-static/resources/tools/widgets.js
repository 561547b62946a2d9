'use strict';
'require ui';
'require form';
'require network';
'require firewall';
/*
 * Form options that choose among the models' objects: DeviceSelect
 * (network devices, and interfaces as "@<name>" alias devices),
 * NetworkSelect (interfaces) and ZoneSelect (firewall zones). Each draws a
 * dropdown with icons; unless `nocreate`, a custom value can be typed.
 */

function icon(type, up) {
	return E('img', { 'src': L.resource('icons/%s%s.png'.format(type, up ? '' : '_disabled')), 'alt': '', 'width': 16, 'height': 16 });
}

function badge(label, node) {
	return E('span', { 'class': 'ifacebadge' }, [ node, ' ', label ]);
}

/* a Value whose choices are filled by `loadChoices` before drawing */
var ChoiceValue = form.Value.extend({
	__init__: function() {
		this.super('__init__', arguments);
		this.multiple = false;
		this.nocreate = false;
		this.exclude = null;
		this.filter = null;
		this.choicesOf = {};
	},

	load: function(section_id) {
		var self = this;
		return Promise.resolve(this.loadChoices(section_id)).then(function(choices) {
			self.choicesOf[section_id] = choices;
			return form.Value.prototype.load.call(self, section_id);
		});
	},

	excluded: function(section_id, name) {
		var ex = L.toArray(this.exclude);
		if (ex.indexOf(name) >= 0) return true;
		return typeof this.filter === 'function' && !this.filter(section_id, name);
	},

	renderWidget: function(section_id, option_index, cfgvalue) {
		var choices = this.choicesOf[section_id] || {};
		var values = this.multiple ? L.toArray(cfgvalue) : (cfgvalue != null ? String(cfgvalue) : '');
		var w = new ui.Dropdown(values, choices, Object.assign(this.widgetOptions(section_id), {
			multiple: this.multiple, create: !this.nocreate, sort: true, optional: this.optional || this.rmempty,
			display_items: this.display_size || this.size || 3, dropdown_items: this.dropdown_size || this.size || -1
		}));
		return w.render();
	},

	textvalue: function(section_id) {
		var v = L.toArray(this.cfgvalue(section_id));
		var choices = this.choicesOf[section_id] || {};
		return v.map(function(x) { return choices[x] || L.htmlEscape(x); }).join(' ') || null;
	}
});

var DeviceSelect = ChoiceValue.extend({
	__init__: function() {
		this.super('__init__', arguments);
		this.nobridges = false;
		this.noaliases = false;
		this.noinactive = false;
		this.network = null;
	},

	loadChoices: function(section_id) {
		var self = this;
		return Promise.all([network.getDevices(), this.noaliases ? [] : network.getNetworks()]).then(function(r) {
			var choices = {};
			r[0].forEach(function(d) {
				var name = d.getName(), type = d.getType();
				if (self.excluded(section_id, name)) return;
				if (self.nobridges && type === 'bridge') return;
				if (self.noinactive && !d.isUp()) return;
				var nets = (d.networks || []).map(function(n) { return n.getName(); });
				choices[name] = badge(L.htmlEscape(d.getShortName() || name) +
					(nets.length ? ' <em>(%h)</em>'.format(nets.join(', ')) : ''), icon(type, d.isUp()));
			});
			r[1].forEach(function(n) {
				var alias = '@' + n.getName();
				if (n.getName() === self.network || self.excluded(section_id, alias)) return;
				choices[alias] = badge(_('Alias Interface') + ': "%h"'.format(alias), icon('alias', true));
			});
			return choices;
		});
	}
});

var NetworkSelect = ChoiceValue.extend({
	__init__: function() {
		this.super('__init__', arguments);
		this.novirtual = false;
	},

	loadChoices: function(section_id) {
		var self = this;
		return network.getNetworks().then(function(list) {
			var choices = {};
			list.forEach(function(n) {
				var name = n.getName();
				if (name === 'loopback' || self.excluded(section_id, name)) return;
				if (self.novirtual && n.isVirtual()) return;
				var d = n.getDevice();
				choices[name] = badge(L.htmlEscape(name), icon(d ? d.getType() : 'ethernet', n.isUp()));
			});
			return choices;
		});
	}
});

var ZoneSelect = ChoiceValue.extend({
	__init__: function() {
		this.super('__init__', arguments);
		this.network = null;
	},

	loadChoices: function(section_id) {
		var self = this;
		return firewall.getZones().then(function(zones) {
			var choices = {};
			if (!self.multiple) choices[''] = E('span', { 'class': 'zonebadge', 'style': firewall.getZoneColorStyle(null) }, E('em', {}, _('unspecified')));
			zones.forEach(function(z) {
				var name = z.getName();
				if (!name || self.excluded(section_id, name)) return;
				var nets = z.getNetworks();
				choices[name] = E('span', { 'class': 'zonebadge', 'style': firewall.getZoneColorStyle(z) }, [
					E('strong', {}, L.htmlEscape(name)), nets.length ? ': ' + L.htmlEscape(nets.join(', ')) : ''
				]);
			});
			return choices;
		});
	}
});

return L.Class.extend({
	DeviceSelect: DeviceSelect,
	NetworkSelect: NetworkSelect,
	ZoneSelect: ZoneSelect
});

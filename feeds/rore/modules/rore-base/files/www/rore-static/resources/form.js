'use strict';
'require ui';
'require cfg';
/*
 * Forms bound to configuration sections: a Map over one package (more
 * through chain()), sections (TypedSection, NamedSection, TableSection,
 * GridSection with its modal editor) and options (Value, ListValue, Flag,
 * DynamicList, DummyValue, Button, FileUpload, SectionValue, ...). Values
 * are read from and staged into the configuration cache; save() parses
 * every active option, stages what changed and sends it.
 */

var mapCount = 0;

function stripTags(s) {
	if (s == null) return '';
	var t = document.createElement('div');
	t.innerHTML = String(s);
	return (t.textContent || '').replace(/\s+/g, ' ').trim();
}

function isEqual(a, b) {
	if (a == null && b == null) return true;
	a = a == null ? '' : a;
	b = b == null ? '' : b;
	if (Array.isArray(a) || Array.isArray(b)) {
		a = L.toArray(a); b = L.toArray(b);
		return a.length === b.length && a.every(function(x, i) { return String(x) === String(b[i]); });
	}
	return String(a) === String(b);
}

function isEmpty(v) {
	return v == null || v === '' || (Array.isArray(v) && v.length === 0);
}

/* The controls of an option's row that no label names (those of a table
 * cell, the entry field of a list, a dropdown's own entry) are named by the
 * option's title. */
function nameControls(frame, name) {
	if (!name || !frame.querySelectorAll) return;
	frame.querySelectorAll('input, select, textarea').forEach(function(n) {
		if (n.type === 'hidden' || n.hasAttribute('aria-label') || n.hasAttribute('aria-labelledby')) return;
		if (n.labels && n.labels.length) return;
		n.setAttribute('aria-label', name);
	});
}

var CFBAbstractElement = L.Class.extend({
	__init__: function(title, description) {
		this.title = title || '';
		this.description = description || '';
		this.children = [];
	},

	append: function(obj) { this.children.push(obj); return obj; },

	parse: function() {
		var args = arguments;
		return Promise.all(this.children.map(function(c) { return c.parse.apply(c, args); }));
	},

	render: function() { L.raise('InternalError', 'Not implemented'); },

	loadChildren: function() {
		var args = arguments;
		return Promise.all(this.children.map(function(c) { return c.load.apply(c, args); }));
	},

	renderChildren: function(tabName) {
		var args = Array.prototype.slice.call(arguments, 1);
		return Promise.all(this.children.filter(function(c) {
			return tabName == null || c.tab === tabName;
		}).map(function(c) { return c.render.apply(c, args); }));
	},

	stripTags: stripTags,

	titleFn: function(attr) {
		var x = this[attr];
		if (typeof x === 'function') x = x.apply(this, Array.prototype.slice.call(arguments, 1));
		return x != null ? String(x) : '';
	}
});

var CFBMap = CFBAbstractElement.extend({
	__init__: function(config, title, description) {
		this.super('__init__', [title, description]);
		this.config = config;
		this.parsechain = [config];
		this.data = L.cfg;
		this.index = mapCount++;
		this.readonly = false;
		this.tabbed = false;
	},

	/* Loads and saves package `config` with this form as well. */
	chain: function(config) {
		if (this.parsechain.indexOf(config) < 0) this.parsechain.push(config);
	},

	section: function(cls) {
		if (!CFBAbstractSection.isSubclass(cls)) L.raise('TypeError', 'Class must be a descendant of CFBAbstractSection');
		var s = cls.instantiate([this].concat(Array.prototype.slice.call(arguments, 1)));
		return this.append(s);
	},

	load: function() {
		var self = this;
		return this.data.load(this.parsechain).then(function() { return self.loadChildren(); });
	},

	parse: function() {
		return Promise.all(this.children.map(function(s) { return s.parse(); }));
	},

	isReadonly: function() { return this.readonly === true || !L.hasViewPermission(); },

	/* Parses the form, runs `cb`, sends the staged changes and redraws. */
	save: function(cb, silent) {
		var self = this;
		this.checkDepends();
		return this.parse().then(cb).then(function() { return self.data.save(); }).then(function() {
			return L.ui.changes.init();
		}).then(function() { return self.reset(); }).catch(function(e) {
			if (!silent) {
				L.ui.showModal(_('Save error'), [
					E('p', {}, _('An error occurred while saving the form:')),
					E('p', {}, E('em', { 'style': 'white-space:pre-wrap' }, L.htmlEscape(e.message))),
					E('div', { 'class': 'right' }, E('button', { 'class': 'btn', 'click': L.ui.hideModal }, _('Dismiss')))
				]);
			}
			return Promise.reject(e);
		});
	},

	/* Redraws the form in place (render() makes the new node the root, so
	 * the drawn one is taken first). */
	reset: function() {
		var old = this.root;
		this.children.forEach(function(s) { s.resetData && s.resetData(); });
		return this.render().then(function(node) {
			if (old && old !== node && old.parentNode) old.parentNode.replaceChild(node, old);
			return node;
		});
	},

	render: function() {
		var self = this;
		return this.load().then(function() { return self.renderContents(); });
	},

	renderContents: function() {
		var self = this;
		var node = E('div', { 'class': 'cfb-map', 'id': 'cfb-' + this.config, 'data-map': this.index });
		if (this.isReadonly()) node.classList.add('readonly');
		if (this.title) node.appendChild(E('h2', { 'name': 'content' }, this.title));
		if (this.description) node.appendChild(E('div', { 'class': 'cfb-map-descr' }, this.description));
		return this.renderChildren(null).then(function(nodes) {
			var holder = this.tabbed ? E('div', { 'class': 'cfb-map-tabs' }) : node;
			nodes.forEach(function(n, i) {
				if (self.tabbed) {
					n.setAttribute('data-tab', 'cfb-tab-' + i);
					n.setAttribute('data-tab-title', self.children[i].title || (_('Section') + ' ' + (i + 1)));
				}
				holder.appendChild(n);
			});
			if (self.tabbed) {
				node.appendChild(holder);
				L.ui.tabs.initTabGroup(holder.children);
			}
			self.root = node;
			L.dom.bindClassInstance(node, self);
			node.addEventListener('widget-change', function(ev) { self.checkDepends(ev); });
			self.checkDepends();
			return node;
		}.bind(this));
	},

	/* findElements(selector) or findElements(attribute, value), within
	 * this form. */
	findElements: function(sel, value) {
		if (arguments.length > 1) sel = '[' + sel + '="' + String(value).replace(/["\\]/g, '\\$&') + '"]';
		return this.root ? this.root.querySelectorAll(sel) : [];
	},

	findElement: function() {
		var list = this.findElements.apply(this, arguments);
		return list.length ? list[0] : null;
	},

	/* The option `name` (of the section `section_id` first), with the
	 * section id it is found in: [option, section id], or null. */
	lookupOption: function(name, section_id, config) {
		var secs = this.children.slice();
		var cfgname = config || this.config;
		var own = null;
		secs.forEach(function(s) {
			if (own == null && s.cfgsections().indexOf(section_id) >= 0) own = s;
		});
		if (own) secs = [own].concat(secs.filter(function(s) { return s !== own; }));
		for (var i = 0; i < secs.length; i++) {
			var s = secs[i];
			var opts = s.children.filter(function(o) { return o.option === name && (o.config || cfgname) === cfgname; });
			if (!opts.length) continue;
			var sids = s.cfgsections();
			var sid = sids.indexOf(section_id) >= 0 ? section_id : sids[0];
			return [opts[0], sid];
		}
		return null;
	},

	/* Shows and hides options by their dependencies until nothing changes
	 * (at most ten passes). */
	checkDepends: function(ev, n) {
		var changed = false;
		this.children.forEach(function(s) {
			s.cfgsections().forEach(function(sid) {
				s.children.forEach(function(o) {
					if (o.checkActive(sid)) changed = true;
				});
			});
		});
		if (changed && (n || 0) < 10) this.checkDepends(ev, (n || 0) + 1);
	}
});

var CFBAbstractSection = CFBAbstractElement.extend({
	__init__: function(map, sectionType) {
		this.super('__init__', this.varargs(arguments, 2));
		this.map = map;
		this.config = map.config;
		this.sectiontype = sectionType;
		this.tabs = null;
		this.tab_names = null;
		this.optional = true;
		this.addremove = false;
		this.dynamic = false;
	},

	cfgsections: function() { L.raise('InternalError', 'Not implemented'); },

	filter: function() { return true; },

	load: function() {
		var self = this;
		return Promise.all(this.cfgsections().map(function(sid) { return self.loadChildren(sid); }));
	},

	parse: function() {
		var self = this;
		return Promise.all(this.cfgsections().map(function(sid) {
			return Promise.all(self.children.map(function(o) { return o.parse(sid); }));
		}));
	},

	resetData: function() { this.children.forEach(function(o) { o.data = {}; }); },

	tab: function(name, title, description) {
		this.tabs = this.tabs || {};
		this.tab_names = this.tab_names || [];
		if (this.tabs[name]) L.raise('Error', 'Tab "%s" already defined', name);
		this.tab_names.push(name);
		this.tabs[name] = { name: name, title: title, description: description, children: [] };
	},

	option: function(cls) {
		if (!CFBAbstractValue.isSubclass(cls)) L.raise('TypeError', 'Class must be a descendant of CFBAbstractValue');
		var o = cls.instantiate([this.map, this].concat(Array.prototype.slice.call(arguments, 1)));
		return this.append(o);
	},

	taboption: function(tabName) {
		if (!this.tabs || !this.tabs[tabName]) L.raise('ReferenceError', 'Associated tab "%s" not declared', tabName);
		var o = this.option.apply(this, Array.prototype.slice.call(arguments, 1));
		o.tab = tabName;
		this.tabs[tabName].children.push(o);
		return o;
	},

	getOption: function(name) {
		var opts = this.children.filter(function(o) { return o.option === name; });
		return name == null ? this.children : (opts[0] || null);
	},

	/* The options of one section: frames grouped by tab when tabs exist. */
	renderOptions: function(tabName, section_id) {
		var self = this;
		var list = this.children.filter(function(o) { return (tabName == null || o.tab === tabName) && !o.modalonly_hidden; });
		return Promise.all(list.map(function(o) { return o.render(null, section_id); })).then(function(nodes) {
			if (!self.tabs || tabName != null) return nodes;
			return nodes;
		});
	},

	renderSectionBody: function(section_id) {
		var self = this;
		var body = E('div', { 'class': 'cfb-section-node', 'id': 'cfb-' + this.config + '-' + section_id });
		var loose = this.children.filter(function(o) { return o.tab == null || !self.tabs || !self.tabs[o.tab]; });
		return Promise.all(loose.map(function(o) { return o.render(null, section_id); })).then(function(nodes) {
			L.dom.append(body, nodes);
			if (!self.tab_names || !self.tab_names.length) return body;
			var group = E('div', { 'class': 'cfb-section-tabs' });
			body.appendChild(group);
			return Promise.all(self.tab_names.map(function(tn) {
				var opts = self.children.filter(function(o) { return o.tab === tn; });
				return Promise.all(opts.map(function(o) { return o.render(null, section_id); })).then(function(frames) {
					if (!frames.length) return;
					var pane = E('div', { 'id': 'container.' + self.config + '.' + section_id + '.' + tn, 'data-tab': tn,
						'data-tab-title': self.tabs[tn].title }, [ self.tabs[tn].description ? E('div', { 'class': 'cfb-tab-descr' }, self.tabs[tn].description) : null ]);
					L.dom.append(pane, frames);
					group.appendChild(pane);
				});
			})).then(function() {
				L.ui.tabs.initTabGroup(group.children);
				return body;
			});
		});
	},

	handleAdd: function(ev, name) {
		this.map.data.add(this.config, this.sectiontype, name);
		return this.map.save(null, true);
	},

	handleRemove: function(section_id) {
		this.map.data.remove(this.config, section_id);
		return this.map.save(null, true);
	},

	renderSectionAdd: function(extra_class) {
		if (!this.addremove) return null;
		var self = this, ro = this.map.isReadonly();
		var node = E('div', { 'class': 'cfb-section-create' });
		if (this.anonymous) {
			node.appendChild(E('button', { 'class': 'cfb-button cfb-button-add', 'title': this.addbtntitle || _('Add'),
				'disabled': ro ? '' : null, 'click': L.ui.createHandlerFn(this, 'handleAdd') }, this.addbtntitle || _('Add')));
		}
		else {
			var input = E('input', { 'type': 'text', 'class': 'cfb-section-create-name', 'disabled': ro ? '' : null });
			var btn = E('button', { 'class': 'cfb-button cfb-button-add', 'disabled': '', 'click': L.ui.createHandlerFn(this, function(ev) {
				if (input.classList.contains('cfb-input-invalid')) return;
				return self.handleAdd(ev, input.value);
			}) }, this.addbtntitle || _('Add'));
			input.addEventListener('keyup', function() {
				var ok = /^[a-zA-Z0-9_]*$/.test(input.value);
				input.classList.toggle('cfb-input-invalid', !ok);
				if (ok && input.value !== '' && !ro) btn.removeAttribute('disabled'); else btn.setAttribute('disabled', '');
			});
			node.appendChild(input);
			node.appendChild(btn);
		}
		if (extra_class) node.classList.add(extra_class);
		return node;
	}
});

var CFBTypedSection = CFBAbstractSection.extend({
	__init__: function() {
		this.super('__init__', arguments);
		this.anonymous = false;
	},

	cfgsections: function() {
		var self = this;
		return this.map.data.sections(this.config, this.sectiontype).map(function(s) { return s['.name']; })
			.filter(function(sid) { return self.filter(sid); });
	},

	render: function() {
		var self = this;
		var node = E('div', { 'class': 'cfb-section', 'id': 'cfb-' + this.config + '-' + this.sectiontype });
		if (this.title) node.appendChild(E('h3', {}, this.title));
		if (this.description) node.appendChild(E('div', { 'class': 'cfb-section-descr' }, this.description));
		var sids = this.cfgsections();
		if (!sids.length && !this.addremove)
			node.appendChild(E('em', {}, _('This section contains no values yet')));
		return Promise.all(sids.map(function(sid) {
			return self.renderSectionBody(sid).then(function(body) {
				if (self.addremove)
					body.insertBefore(E('div', { 'class': 'cfb-section-remove right' },
						E('button', { 'class': 'cfb-button cfb-button-remove', 'disabled': self.map.isReadonly() ? '' : null,
							'click': L.ui.createHandlerFn(self, 'handleRemove', sid) }, _('Delete'))), body.firstChild);
				if (!self.anonymous) body.insertBefore(E('h3', {}, sid.toUpperCase()), body.firstChild);
				return body;
			});
		})).then(function(bodies) {
			L.dom.append(node, bodies);
			L.dom.append(node, self.renderSectionAdd());
			L.dom.bindClassInstance(node, self);
			return node;
		});
	}
});

var CFBNamedSection = CFBAbstractSection.extend({
	__init__: function(map, section_id) {
		this.super('__init__', [map].concat(Array.prototype.slice.call(arguments, 2)));
		this.section = section_id;
	},

	cfgsections: function() {
		var s = this.map.data.get(this.config, this.section);
		if (!s || (this.sectiontype && s['.type'] !== this.sectiontype)) return [];
		return [this.section];
	},

	handleAdd: function() {
		this.map.data.add(this.config, this.sectiontype, this.section);
		return this.map.save(null, true);
	},

	handleRemove: function() {
		this.map.data.remove(this.config, this.section);
		return this.map.save(null, true);
	},

	render: function() {
		var self = this;
		var node = E('div', { 'class': 'cfb-section', 'id': 'cfb-' + this.config + '-' + this.section });
		if (this.title) node.appendChild(E('h3', {}, this.title));
		if (this.description) node.appendChild(E('div', { 'class': 'cfb-section-descr' }, this.description));
		var exists = this.cfgsections().length > 0;
		var ro = this.map.isReadonly();
		if (!exists) {
			if (this.addremove)
				node.appendChild(E('div', { 'class': 'cfb-section-create' }, E('button', { 'class': 'cfb-button cfb-button-add',
					'disabled': ro ? '' : null, 'click': L.ui.createHandlerFn(this, 'handleAdd') }, _('Add'))));
			L.dom.bindClassInstance(node, this);
			return Promise.resolve(node);
		}
		return this.renderSectionBody(this.section).then(function(body) {
			if (self.addremove)
				node.appendChild(E('div', { 'class': 'cfb-section-remove right' }, E('button', { 'class': 'cfb-button cfb-button-remove',
					'disabled': ro ? '' : null, 'click': L.ui.createHandlerFn(self, 'handleRemove') }, _('Delete'))));
			node.appendChild(body);
			L.dom.bindClassInstance(node, self);
			return node;
		});
	}
});

/* One table row per section, one cell per option. */
var CFBTableSection = CFBTypedSection.extend({
	__init__: function() {
		this.super('__init__', arguments);
		this.sortable = false;
		this.max_cols = null;
		this.nodescriptions = false;
		this.anonymous = true;
	},

	tab: function() { L.raise('Error', 'Tabs are not supported by table sections'); },

	tableOptions: function() {
		var list = this.children.filter(function(o) { return !o.modalonly; });
		return this.max_cols ? list.slice(0, this.max_cols) : list;
	},

	renderHeaderRows: function() {
		var tr = E('tr', { 'class': 'tr cfb-section-table-titles' });
		this.tableOptions().forEach(function(o) {
			tr.appendChild(E('th', { 'class': 'th cfb-section-table-cell', 'data-widget': o.__name__ || '' }, o.title ? o.stripTags(o.title) : ''));
		});
		tr.appendChild(E('th', { 'class': 'th cfb-section-table-cell cfb-section-actions' }));
		return tr;
	},

	renderCell: function(o, section_id) { return o.render(null, section_id, true); },

	renderRowActions: function(section_id, more_label) {
		var self = this, ro = this.map.isReadonly();
		var td = E('td', { 'class': 'td cfb-section-table-cell nowrap cfb-section-actions' }, E('div'));
		var div = td.firstChild;
		if (this.sortable) {
			div.appendChild(E('button', { 'class': 'cfb-button cfb-button-neutral', 'title': _('Move up'), 'disabled': ro ? '' : null,
				'click': function(ev) { ev.preventDefault(); return self.handleMove(section_id, -1); } }, '▲'));
			div.appendChild(E('button', { 'class': 'cfb-button cfb-button-neutral', 'title': _('Move down'), 'disabled': ro ? '' : null,
				'click': function(ev) { ev.preventDefault(); return self.handleMove(section_id, 1); } }, '▼'));
		}
		if (more_label || this.extedit) {
			div.appendChild(E('button', { 'class': 'cfb-button cfb-button-edit', 'title': more_label || _('Edit'),
				'click': L.ui.createHandlerFn(this, 'renderMoreOptionsModal', section_id) }, more_label || _('Edit')));
		}
		if (this.addremove) {
			div.appendChild(E('button', { 'class': 'cfb-button cfb-button-remove', 'title': _('Delete'), 'disabled': ro ? '' : null,
				'click': L.ui.createHandlerFn(this, 'handleRemove', section_id) }, _('Delete')));
		}
		return td;
	},

	/* Moves a row up (-1) or down (+1) among this section's rows. */
	handleMove: function(section_id, dir) {
		var sids = this.cfgsections(), i = sids.indexOf(section_id), j = i + dir;
		if (i < 0 || j < 0 || j >= sids.length) return Promise.resolve(false);
		this.map.data.move(this.config, section_id, sids[j], dir > 0);
		return this.map.save(null, true);
	},

	render: function() {
		var self = this;
		var node = E('div', { 'class': 'cfb-section cfb-tblsection', 'id': 'cfb-' + this.config + '-' + this.sectiontype });
		if (this.title) node.appendChild(E('h3', {}, this.title));
		if (this.description) node.appendChild(E('div', { 'class': 'cfb-section-descr' }, this.description));
		var table = E('table', { 'class': 'table cfb-section-table' }, this.renderHeaderRows());
		node.appendChild(table);
		var sids = this.cfgsections();
		if (!sids.length)
			table.appendChild(E('tr', { 'class': 'tr placeholder' }, E('td', { 'class': 'td', 'colspan': this.tableOptions().length + 1 },
				E('em', {}, this.placeholder || _('This section contains no values yet')))));
		return Promise.all(sids.map(function(sid) {
			return Promise.all(self.tableOptions().map(function(o) { return self.renderCell(o, sid); })).then(function(cells) {
				var tr = E('tr', { 'class': 'tr cfb-section-table-row', 'id': 'cfb-' + self.config + '-' + sid, 'data-sid': sid });
				cells.forEach(function(c) { tr.appendChild(c); });
				tr.appendChild(self.renderRowActions(sid));
				return tr;
			});
		})).then(function(rows) {
			rows.forEach(function(r) { table.appendChild(r); });
			L.dom.append(node, self.renderSectionAdd('cfb-tblsection-create'));
			L.dom.bindClassInstance(node, self);
			return node;
		});
	}
});

/* A table of text values with a modal editor for each row. */
var CFBGridSection = CFBTableSection.extend({
	__init__: function() {
		this.super('__init__', arguments);
		this.addedSection = null;
	},

	tab: function(name, title, description) { return CFBAbstractSection.prototype.tab.call(this, name, title, description); },

	renderCell: function(o, section_id) {
		if (o.editable) return o.render(null, section_id, true);
		var td = E('td', { 'class': 'td cfb-value-field', 'data-title': o.stripTags(o.title), 'data-name': o.option,
			'id': 'cfb-' + this.config + '-' + section_id + '-' + o.option });
		return Promise.resolve(o.textvalue(section_id)).then(function(text) {
			L.dom.append(td, text != null && text !== '' ? text : '-');
			return td;
		});
	},

	renderRowActions: function(section_id) {
		return CFBTableSection.prototype.renderRowActions.call(this, section_id, _('Edit'));
	},

	handleAdd: function(ev, name) {
		var sid = this.map.data.add(this.config, this.sectiontype, name);
		this.addedSection = sid;
		return this.renderMoreOptionsModal(sid, ev);
	},

	/* Hook: pages add options to the editor's section here. */
	addModalOptions: function(/* modalSection, section_id, ev */) {},

	/* The editor: a form of its own over the same package, holding copies
	 * of this section's options bound to one section. */
	renderMoreOptionsModal: function(section_id, ev) {
		var self = this, parent = this.map;
		var title = parent.title;
		var m = new CFBMap(parent.config, null, null);
		m.parsechain = parent.parsechain;
		m.readonly = parent.readonly;
		m.parent = parent;
		var s = m.section(CFBNamedSection, section_id, this.sectiontype);
		s.tabs = this.tabs;
		s.tab_names = this.tab_names;
		this.children.forEach(function(o) {
			var c = Object.create(o);
			c.map = m;
			c.section = s;
			c.data = {};
			s.children.push(c);
		});
		this.modalMap = m;
		return Promise.resolve(this.addModalOptions(s, section_id, ev)).then(function() { return m.render(); }).then(function(nodes) {
			var name = (self.titleFn('modaltitle', section_id)) || ((title ? title + ' » ' : '') + (self.title || section_id));
			L.ui.showModal(name, [ nodes, E('div', { 'class': 'right' }, [
				E('button', { 'class': 'cfb-button', 'click': L.ui.createHandlerFn(self, 'handleModalCancel', m) }, _('Dismiss')), ' ',
				E('button', { 'class': 'cfb-button cfb-button-positive important', 'disabled': m.isReadonly() ? '' : null,
					'click': L.ui.createHandlerFn(self, 'handleModalSave', m) }, _('Save'))
			]) ], 'cfb-modal');
		});
	},

	/* Cancelling removes a section that was added for the editor. */
	handleModalCancel: function(modalMap) {
		if (this.addedSection) {
			this.map.data.remove(this.config, this.addedSection);
			this.addedSection = null;
		}
		L.ui.hideModal();
		return Promise.resolve();
	},

	handleModalSave: function(modalMap) {
		var self = this;
		return modalMap.save(null, false).then(function() {
			self.addedSection = null;
			L.ui.hideModal();
			return self.map.reset();
		}).catch(function() {});
	}
});

var CFBAbstractValue = CFBAbstractElement.extend({
	__init__: function(map, section, option) {
		this.super('__init__', this.varargs(arguments, 3));
		this.map = map;
		this.section = section;
		this.option = option;
		this.config = map.config;
		this.cfgoption = option;
		this.cfgsection = null;
		this.rmempty = true;
		this.optional = false;
		this.retain = false;
		this.readonly = false;
		this.modalonly = null;
		this.editable = false;
		this.deps = [];
		this.keylist = [];
		this.vallist = [];
		this.data = {};
		this.default = null;
		this.defaults = null;
	},

	/* depends(option, value) or depends({option: value, ..., '!reverse':
	 * true, '!contains': true}); several calls are alternatives. */
	depends: function(field, value) {
		var dep;
		if (typeof field === 'string') { dep = {}; dep[field] = value; }
		else dep = Object.assign({}, field);
		this.deps.push(dep);
	},

	/* A choice of the widget. */
	value: function(key, label) {
		key = String(key);
		if (this.keylist.indexOf(key) < 0) {
			this.keylist.push(key);
			this.vallist.push(label != null ? label : key);
		}
		else this.vallist[this.keylist.indexOf(key)] = label != null ? label : key;
	},

	choices: function() {
		var c = {};
		for (var i = 0; i < this.keylist.length; i++) c[this.keylist[i]] = this.vallist[i];
		return c;
	},

	ucisection: function(section_id) { return this.cfgsection || section_id; },

	load: function(section_id) {
		this.data = this.data || {};
		this.data[section_id] = this.map.data.get(this.config, this.ucisection(section_id), this.cfgoption);
		return this.data[section_id];
	},

	cfgvalue: function(section_id, set_value) {
		if (arguments.length > 1) this.data[section_id] = set_value;
		if (!Object.prototype.hasOwnProperty.call(this.data || {}, section_id))
			return this.map.data.get(this.config, this.ucisection(section_id), this.cfgoption);
		return this.data[section_id];
	},

	/* The default, or the first `defaults` value whose dependencies hold. */
	getDefault: function(section_id) {
		var self = this;
		if (L.isObject(this.defaults)) {
			var keys = Object.keys(this.defaults);
			for (var i = 0; i < keys.length; i++)
				if (this.evalDeps(L.toArray(this.defaults[keys[i]]), section_id)) return keys[i];
		}
		return typeof self.default === 'function' ? self.default(section_id) : self.default;
	},

	cfbid: function(section_id) { return 'cfbid.' + this.config + '.' + section_id + '.' + this.option; },

	getUIElement: function(section_id) {
		var node = this.map.findElement('id', this.cfbid(section_id));
		return node ? L.dom.findClassInstance(node) : null;
	},

	formvalue: function(section_id) {
		var el = this.getUIElement(section_id);
		return el ? el.getValue() : null;
	},

	textvalue: function(section_id) {
		var v = this.cfgvalue(section_id);
		if (v == null) v = this.getDefault(section_id);
		if (Array.isArray(v)) v = v.join(' ');
		var i = this.keylist.indexOf(v == null ? '' : String(v));
		if (i >= 0) return this.vallist[i];
		return v != null ? L.htmlEscape(v) : null;
	},

	isValid: function(section_id) {
		var el = this.getUIElement(section_id);
		return el ? el.isValid() : true;
	},

	getValidationError: function(section_id) {
		var el = this.getUIElement(section_id);
		return el ? el.getValidationError() : '';
	},

	isRendered: function(section_id) { return this.getUIElement(section_id) != null; },

	/* Whether the option is shown for the section (its frame is not
	 * marked inactive, or its dependencies hold when it is not drawn). */
	isActive: function(section_id) {
		var frame = this.map.findElement('data-field', this.cfbid(section_id));
		if (frame) return !frame.hasAttribute('data-inactive');
		return this.checkDepends(section_id);
	},

	/* The value another option sees: the form value when drawn, else the
	 * stored one. */
	dependValue: function(section_id) {
		if (!this.isActive(section_id)) return null;
		if (this.isRendered(section_id)) return this.formvalue(section_id);
		var v = this.cfgvalue(section_id);
		return v != null ? v : this.getDefault(section_id);
	},

	evalDeps: function(deps, section_id) {
		if (!deps.length) return true;
		var self = this;
		return deps.some(function(d) {
			var ok = true;
			Object.keys(d).forEach(function(k) {
				if (k.charAt(0) === '!') return;
				var res = self.map.lookupOption(k, section_id, self.config);
				var val = res ? res[0].dependValue(res[1]) : null;
				var want = d[k];
				if (d['!contains'])
					ok = ok && L.toArray(val).map(String).indexOf(String(want)) >= 0;
				else if (Array.isArray(val))
					ok = ok && val.join(' ') === String(want == null ? '' : want);
				else
					ok = ok && String(val == null ? '' : val) === String(want == null ? '' : want);
			});
			return d['!reverse'] ? !ok : ok;
		});
	},

	checkDepends: function(section_id) {
		/* a cycle of dependencies counts as met */
		this.evaluating = this.evaluating || {};
		if (this.evaluating[section_id]) return true;
		this.evaluating[section_id] = true;
		try { return this.evalDeps(this.deps, section_id); }
		finally { delete this.evaluating[section_id]; }
	},

	/* Re-evaluates the dependencies of the drawn frame; true on a change. */
	checkActive: function(section_id) {
		var frame = this.map.findElement('data-field', this.cfbid(section_id));
		if (!frame) return false;
		var active = this.checkDepends(section_id);
		var was = !frame.hasAttribute('data-inactive');
		if (active === was) return false;
		if (active) { frame.removeAttribute('data-inactive'); frame.classList.remove('hidden'); }
		else { frame.setAttribute('data-inactive', 'true'); frame.classList.add('hidden'); }
		return true;
	},

	/* Stages the form value: removes an inactive option (unless `retain`,
	 * or another shown option writes the same configuration option),
	 * refuses an empty required or an invalid value. */
	parse: function(section_id) {
		var self = this;
		if (this.readonly || this.map.isReadonly()) return Promise.resolve();
		var active = this.isActive(section_id);
		var title = this.stripTags(this.title) || this.option;
		if (!active) {
			if (this.retain || this.sharedWriterActive(section_id)) return Promise.resolve();
			if (this.cfgvalue(section_id) != null) return Promise.resolve(this.remove(section_id));
			return Promise.resolve();
		}
		if (!this.isRendered(section_id)) return Promise.resolve();
		var fval = this.formvalue(section_id), cval = this.cfgvalue(section_id);
		if (isEmpty(fval)) {
			if (this.rmempty || this.optional) {
				if (!isEmpty(cval)) return Promise.resolve(this.remove(section_id));
				return Promise.resolve();
			}
			return Promise.reject(new TypeError(_('Option "%s" must not be empty.').format(title)));
		}
		if (!this.isValid(section_id)) {
			var err = this.getValidationError(section_id);
			return Promise.reject(new TypeError(_('Option "%s" contains an invalid input value.').format(title) + (err ? ' ' + err : '')));
		}
		/* an unset option shown with its default stays unset */
		if (!this.forcewrite && cval == null && isEqual(this.getDefault(section_id), fval)) return Promise.resolve();
		if (this.forcewrite || !isEqual(cval, fval)) return Promise.resolve(this.write(section_id, fval));
		return Promise.resolve();
	},

	/* Another active option of the section writes the same configuration
	 * option. */
	sharedWriterActive: function(section_id) {
		var self = this;
		return this.section.children.some(function(o) {
			return o !== self && o.cfgoption === self.cfgoption && (o.config || self.config) === self.config &&
				o.ucisection(section_id) === self.ucisection(section_id) && o.isActive(section_id);
		});
	},

	write: function(section_id, formvalue) {
		return this.map.data.set(this.config, this.ucisection(section_id), this.cfgoption, formvalue);
	},

	remove: function(section_id) {
		return this.map.data.unset(this.config, this.ucisection(section_id), this.cfgoption);
	},

	widgetOptions: function(section_id) {
		return {
			id: this.cfbid(section_id), name: this.cfbid(section_id),
			optional: this.optional || this.rmempty, datatype: this.datatype,
			validate: this.validate ? L.bind(this.validate, this, section_id) : null,
			placeholder: this.placeholder, readonly: this.readonly || this.map.isReadonly(), password: this.password
		};
	},

	renderWidget: function() { L.raise('InternalError', 'Not implemented'); },

	/* The option's row (or table cell): label, widget, description. */
	render: function(option_index, section_id, in_table) {
		var self = this;
		if (this.modalonly === true && in_table) return Promise.resolve(E('td', { 'class': 'td' }));
		var cval = this.cfgvalue(section_id);
		if (cval == null) cval = this.getDefault(section_id);
		return Promise.resolve(this.renderWidget(section_id, option_index, cval)).then(function(widget) {
			var descr = self.titleFn('description', section_id);
			var frame;
			if (in_table) {
				frame = E('td', { 'class': 'td cfb-value-field', 'data-title': self.stripTags(self.title), 'data-field': self.cfbid(section_id),
					'data-name': self.option }, [ widget, !self.section.nodescriptions && descr ? E('div', { 'class': 'cfb-value-description' }, descr) : null ]);
			}
			else {
				frame = E('div', { 'class': 'cfb-value', 'id': 'cfb-' + self.config + '-' + section_id + '-' + self.option,
					'data-field': self.cfbid(section_id), 'data-name': self.option }, [
					E('label', { 'class': 'cfb-value-title', 'for': self.cfbid(section_id) }, self.titleFn('title', section_id)),
					E('div', { 'class': 'cfb-value-field' }, [ widget, descr ? E('div', { 'class': 'cfb-value-description' }, descr) : null ])
				]);
			}
			nameControls(frame, self.title ? self.stripTags(self.title) : '');
			return frame;
		});
	}
});

var CFBValue = CFBAbstractValue.extend({
	renderWidget: function(section_id, option_index, cfgvalue) {
		var o = this.widgetOptions(section_id);
		var w = this.keylist.length ? new L.ui.Combobox(Array.isArray(cfgvalue) ? cfgvalue.join(' ') : cfgvalue, this.choices(),
			Object.assign(o, { sort: this.keylist })) : new L.ui.Textfield(Array.isArray(cfgvalue) ? cfgvalue.join(' ') : cfgvalue, o);
		return w.render();
	}
});

var CFBDynamicList = CFBValue.extend({
	renderWidget: function(section_id, option_index, cfgvalue) {
		var o = this.widgetOptions(section_id);
		var w = new L.ui.DynamicList(L.toArray(cfgvalue), this.keylist.length ? this.choices() : null, o);
		return w.render();
	}
});

var CFBListValue = CFBValue.extend({
	__init__: function() {
		this.super('__init__', arguments);
		this.widget = 'select';
		this.size = null;
		this.deplist = [];
	},
	renderWidget: function(section_id, option_index, cfgvalue) {
		var o = Object.assign(this.widgetOptions(section_id), { sort: this.keylist, widget: this.widget, size: this.size,
			multiple: this.multiple, orientation: this.orientation, optional: this.optional });
		var w = new L.ui.Select(cfgvalue, this.choices(), o);
		return w.render();
	}
});

var CFBFlag = CFBValue.extend({
	__init__: function() {
		this.super('__init__', arguments);
		this.enabled = '1';
		this.disabled = '0';
		this.default = this.disabled;
	},
	renderWidget: function(section_id, option_index, cfgvalue) {
		var o = Object.assign(this.widgetOptions(section_id), { value_enabled: this.enabled, value_disabled: this.disabled,
			tooltip: this.tooltip });
		return new L.ui.Checkbox(cfgvalue != null ? cfgvalue : this.getDefault(section_id), o).render();
	},
	formvalue: function(section_id) {
		var el = this.getUIElement(section_id);
		return el ? (el.isChecked() ? this.enabled : this.disabled) : null;
	},
	textvalue: function(section_id) {
		var v = this.cfgvalue(section_id);
		if (v == null) v = this.getDefault(section_id);
		return v === this.enabled ? _('Yes') : _('No');
	},
	parse: function(section_id) {
		if (this.readonly || this.map.isReadonly()) return Promise.resolve();
		var active = this.isActive(section_id);
		var cval = this.cfgvalue(section_id);
		if (!active) {
			if (this.retain || this.sharedWriterActive(section_id) || cval == null) return Promise.resolve();
			return Promise.resolve(this.remove(section_id));
		}
		if (!this.isRendered(section_id)) return Promise.resolve();
		var fval = this.formvalue(section_id);
		var def = this.getDefault(section_id);
		var old = cval != null ? cval : (def != null ? def : this.disabled);
		if (isEqual(old, fval)) return Promise.resolve();
		if (fval === this.disabled && this.rmempty && (def == null || def === this.disabled))
			return Promise.resolve(this.remove(section_id));
		return Promise.resolve(this.write(section_id, fval));
	}
});

var CFBDummyValue = CFBValue.extend({
	renderWidget: function(section_id, option_index, cfgvalue) {
		var v = cfgvalue != null ? cfgvalue : this.getDefault(section_id);
		var text = this.rawhtml ? v : L.htmlEscape(v != null ? (Array.isArray(v) ? v.join(' ') : v) : '-');
		var node = E('div', { 'id': this.cfbid(section_id) }, this.href ? E('a', { 'href': this.href }, text) : text);
		var el = new (L.ui.Hiddenfield)(v, {});
		el.getValue = function() { return v; };
		el.node = node;
		L.dom.bindClassInstance(node, el);
		return node;
	},
	parse: function() { return Promise.resolve(); },
	write: function() {},
	remove: function() {}
});

var CFBHiddenValue = CFBValue.extend({
	renderWidget: function(section_id, option_index, cfgvalue) {
		return new L.ui.Hiddenfield(cfgvalue != null ? cfgvalue : this.getDefault(section_id), { id: this.cfbid(section_id) }).render();
	}
});

var CFBTextValue = CFBValue.extend({
	renderWidget: function(section_id, option_index, cfgvalue) {
		return new L.ui.Textarea(cfgvalue, Object.assign(this.widgetOptions(section_id), { rows: this.rows, cols: this.cols, wrap: this.wrap })).render();
	}
});

var CFBButton = CFBValue.extend({
	renderWidget: function(section_id) {
		var self = this;
		var title = this.inputtitle != null ? (typeof this.inputtitle === 'function' ? this.inputtitle(section_id) : this.inputtitle) : this.stripTags(this.title);
		var btn = E('button', { 'id': this.cfbid(section_id), 'class': 'cfb-button cfb-button-' + (this.inputstyle || 'button'),
			'disabled': this.readonly || this.map.isReadonly() ? '' : null,
			'click': L.ui.createHandlerFn(this, function(ev) {
				ev.preventDefault();
				if (typeof self.onclick === 'function') return self.onclick(ev, section_id);
			}) }, title);
		var el = new L.ui.Hiddenfield(null, {});
		el.getValue = function() { return null; };
		el.node = btn;
		L.dom.bindClassInstance(btn, el);
		return btn;
	},
	parse: function() { return Promise.resolve(); },
	write: function() {},
	remove: function() {}
});

var CFBFileUpload = CFBValue.extend({
	__init__: function() {
		this.super('__init__', arguments);
		this.show_hidden = false;
		this.enable_upload = true;
		this.enable_remove = true;
		this.root_directory = '/etc/rore-uploads';
	},
	renderWidget: function(section_id, option_index, cfgvalue) {
		return new L.ui.FileUpload(cfgvalue, Object.assign(this.widgetOptions(section_id), { show_hidden: this.show_hidden,
			enable_upload: this.enable_upload, enable_remove: this.enable_remove, root_directory: this.root_directory,
			initial_directory: this.initial_directory })).render();
	}
});

/* An option whose content is a section of its own (built with the class
 * and arguments given), drawn inside the option's frame. */
var CFBSectionValue = CFBValue.extend({
	__init__: function(map, section, option, cfbClass) {
		this.super('__init__', [map, section, option]);
		if (!CFBAbstractSection.isSubclass(cfbClass)) L.raise('TypeError', 'Sub section must be a descendant of CFBAbstractSection');
		this.subsection = cfbClass.instantiate([this.map].concat(Array.prototype.slice.call(arguments, 4)));
		this.subsection.parentoption = this;
	},
	load: function() { return this.subsection.load(); },
	parse: function() { return this.subsection.parse(); },
	renderWidget: function() { return this.subsection.render(); },
	checkDepends: function(section_id) { this.subsection.checkDepends && this.subsection.checkDepends(); return CFBValue.prototype.checkDepends.call(this, section_id); },
	isRendered: function() { return true; },
	write: function() {},
	remove: function() {},
	cfgvalue: function() { return null; },
	formvalue: function() { return null; }
});

/* Sections of the sub map drawn inside a section value take part in the
 * outer map's dependency pass. */
var origLookup = CFBMap.prototype.lookupOption;
CFBMap.prototype.lookupOption = function(name, section_id, config) {
	var r = origLookup.call(this, name, section_id, config);
	if (r) return r;
	for (var i = 0; i < this.children.length; i++) {
		var s = this.children[i];
		for (var j = 0; j < s.children.length; j++) {
			var o = s.children[j];
			if (o.subsection && o.subsection.children.some(function(x) { return x.option === name; })) {
				var sub = o.subsection, sids = sub.cfgsections();
				var opt = sub.children.filter(function(x) { return x.option === name; })[0];
				return [opt, sids.indexOf(section_id) >= 0 ? section_id : sids[0]];
			}
		}
	}
	return null;
};

var origCheck = CFBMap.prototype.checkDepends;
CFBMap.prototype.checkDepends = function(ev, n) {
	var self = this;
	origCheck.call(this, ev, n);
	this.children.forEach(function(s) {
		s.children.forEach(function(o) {
			if (!o.subsection) return;
			var sub = o.subsection;
			sub.cfgsections().forEach(function(sid) { sub.children.forEach(function(x) { x.checkActive(sid); }); });
		});
	});
	return self;
};

return L.Class.extend({
	Map: CFBMap,
	AbstractElement: CFBAbstractElement,
	AbstractSection: CFBAbstractSection,
	TypedSection: CFBTypedSection,
	NamedSection: CFBNamedSection,
	TableSection: CFBTableSection,
	GridSection: CFBGridSection,
	AbstractValue: CFBAbstractValue,
	Value: CFBValue,
	DynamicList: CFBDynamicList,
	ListValue: CFBListValue,
	Flag: CFBFlag,
	DummyValue: CFBDummyValue,
	HiddenValue: CFBHiddenValue,
	TextValue: CFBTextValue,
	Button: CFBButton,
	FileUpload: CFBFileUpload,
	SectionValue: CFBSectionValue,
	stripTags: stripTags
});

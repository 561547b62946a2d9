'use strict';
'require rpc';
'require cfg';
'require validation';
/*
 * Widgets, the modal dialog, page notifications, tabs, the change indicator
 * and the apply / confirm / revert cycle with its rollback timer.
 */

var modalDiv = null;

function elem(x) { return L.dom.elem(x); }

var UIElement = L.Class.extend({
	__init__: function(value, options) {
		this.value = value;
		this.options = Object.assign({ optional: true }, options || {});
	},

	getValue: function() {
		if (elem(this.node) && this.node.querySelector('input, select, textarea')) {
			var f = this.node.querySelector('input, select, textarea');
			return f.value;
		}
		return this.value;
	},

	setValue: function(value) {
		var f = elem(this.node) ? this.node.querySelector('input, select, textarea') : null;
		if (f) f.value = value == null ? '' : value;
		this.value = value;
	},

	setPlaceholder: function(value) {
		var f = elem(this.node) ? this.node.querySelector('input, textarea') : null;
		if (f) {
			if (value != null && value !== '') f.setAttribute('placeholder', value);
			else f.removeAttribute('placeholder');
		}
	},

	isChanged: function() { return elem(this.node) && this.node.getAttribute('data-changed') === 'true'; },

	isValid: function() { return this.validState !== false; },

	getValidationError: function() { return this.validationError || ''; },

	triggerValidation: function() {
		if (typeof this.vfunc !== 'function') return false;
		var wasValid = this.isValid();
		this.vfunc();
		return wasValid !== this.isValid();
	},

	/* Builds the validator from the `datatype` and `validate` options and
	 * runs it on every `events` event of `target`. */
	setUpdateEvents: function(target, events) {
		var self = this;
		var dt = this.options.datatype, vf = this.options.validate, optional = this.options.optional;
		if (!dt && !vf) { this.vfunc = null; return; }
		var v = L.validation.create(null, dt || null, optional, vf);
		this.vfunc = function() {
			var ok = v.test(self.getValue());
			self.validState = ok;
			self.validationError = ok ? '' : v.error;
			self.node.classList.toggle('cfb-input-invalid', !ok);
			target.classList.toggle('cfb-input-invalid', !ok);
			if (!ok) target.setAttribute('title', v.error || ''); else target.removeAttribute('title');
			self.node.dispatchEvent(new window.CustomEvent(ok ? 'validation-success' : 'validation-failure',
				{ bubbles: true, detail: { message: v.error } }));
			return ok;
		};
		(events || ['keyup', 'blur']).forEach(function(e) { target.addEventListener(e, self.vfunc); });
		this.vfunc();
	},

	setChangeEvents: function(target, events) {
		var node = this.node;
		(events || ['change']).forEach(function(e) {
			target.addEventListener(e, function() {
				node.setAttribute('data-changed', 'true');
				node.dispatchEvent(new window.CustomEvent('widget-change', { bubbles: true }));
			});
		});
	},

	bind: function(node) {
		this.node = node;
		L.dom.bindClassInstance(node, this);
		return node;
	}
});

var Textfield = UIElement.extend({
	render: function() {
		var o = this.options;
		var input = E('input', {
			'id': o.id, 'name': o.name, 'type': o.password ? 'password' : 'text', 'class': o.password ? 'cfb-input-password' : 'cfb-input-text',
			'readonly': o.readonly ? '' : null, 'disabled': o.disabled ? '' : null,
			'maxlength': o.maxlength, 'placeholder': o.placeholder, 'value': this.value != null ? String(this.value) : null,
			'autocomplete': o.password ? 'new-password' : null
		});
		var node = E('div', { 'class': 'cfb-textfield' }, input);
		if (o.password) {
			node.appendChild(E('button', { 'class': 'cfb-button cfb-button-neutral', 'title': _('Reveal/hide password'), 'aria-label': _('Reveal/hide password'),
				'click': function(ev) { ev.preventDefault(); input.type = input.type === 'password' ? 'text' : 'password'; } }, '∗'));
		}
		this.bind(node);
		this.setUpdateEvents(input, ['keyup', 'blur']);
		this.setChangeEvents(input, ['change']);
		return node;
	},
	getValue: function() { var i = this.node && this.node.querySelector('input'); return i ? i.value : this.value; }
});

var Textarea = UIElement.extend({
	render: function() {
		var o = this.options;
		var ta = E('textarea', { 'id': o.id, 'name': o.name, 'class': 'cfb-input-textarea', 'rows': o.rows || 10, 'cols': o.cols,
			'readonly': o.readonly ? '' : null, 'placeholder': o.placeholder, 'wrap': o.wrap ? null : 'off' });
		ta.value = this.value != null ? String(this.value) : '';
		var node = this.bind(E('div', {}, ta));
		this.setUpdateEvents(ta, ['keyup', 'blur']);
		this.setChangeEvents(ta, ['change']);
		return node;
	}
});

var Checkbox = UIElement.extend({
	__init__: function(value, options) {
		this.super('__init__', [value, Object.assign({ value_enabled: '1', value_disabled: '0' }, options)]);
	},
	render: function() {
		var o = this.options;
		var cb = E('input', { 'type': 'checkbox', 'id': o.id, 'value': o.value_enabled,
			'name': o.hiddenname ? null : o.name, 'disabled': o.readonly || o.disabled ? '' : null });
		cb.checked = (this.value === o.value_enabled);
		var kids = [];
		if (o.hiddenname) kids.push(E('input', { 'type': 'hidden', 'name': o.hiddenname, 'value': '1' }));
		kids.push(cb, E('label', { 'for': o.id }));
		if (o.tooltip) kids.push(E('label', { 'class': 'cfb-tooltip-container' }, o.tooltip));
		var node = this.bind(E('div', { 'class': 'cfb-checkbox' }, kids));
		this.setUpdateEvents(cb, ['click', 'blur']);
		this.setChangeEvents(cb, ['change']);
		return node;
	},
	isChecked: function() { return this.node.querySelector('input[type="checkbox"]').checked; },
	getValue: function() { return this.isChecked() ? this.options.value_enabled : this.options.value_disabled; },
	setValue: function(v) { this.node.querySelector('input[type="checkbox"]').checked = (v === this.options.value_enabled); }
});

function choiceKeys(choices, sort) {
	var keys = Object.keys(choices || {});
	if (sort === true) keys.sort();
	else if (Array.isArray(sort)) keys = sort;
	return keys;
}

var Select = UIElement.extend({
	__init__: function(value, choices, options) {
		this.choices = L.isObject(choices) ? choices : {};
		this.super('__init__', [value, Object.assign({ multiple: false, widget: 'select', sort: false, size: null }, options)]);
	},
	render: function() {
		var o = this.options, self = this;
		var values = L.toArray(this.value).map(String);
		var keys = choiceKeys(this.choices, o.sort);
		var node;
		if (o.widget === 'select') {
			var sel = E('select', { 'id': o.id, 'name': o.name, 'class': 'cfb-input-select', 'multiple': o.multiple ? '' : null,
				'size': o.size, 'disabled': o.readonly || o.disabled ? '' : null });
			if (o.optional || this.choices[''] !== undefined)
				sel.appendChild(E('option', { 'value': '' }, this.choices[''] || o.placeholder || '-- ' + _('Please choose') + ' --'));
			keys.forEach(function(k) {
				if (k === '') return;
				var opt = E('option', { 'value': k }, [ self.choices[k] != null ? self.choices[k] : k ]);
				if (values.indexOf(k) >= 0) opt.selected = true;
				sel.appendChild(opt);
			});
			node = this.bind(E('div', {}, sel));
			this.setUpdateEvents(sel, ['change', 'click', 'blur']);
			this.setChangeEvents(sel, ['change']);
		}
		else {
			node = this.bind(E('div', {}));
			keys.forEach(function(k) {
				var inp = E('input', { 'type': o.multiple ? 'checkbox' : 'radio', 'name': o.name || o.id, 'value': k,
					'id': (o.id || o.name) + '.' + k, 'disabled': o.readonly || o.disabled ? '' : null });
				inp.checked = values.indexOf(k) >= 0;
				node.appendChild(E('span', {}, [ inp, E('label', { 'for': inp.id }), ' ', self.choices[k] || k ]));
				node.appendChild(o.orientation === 'horizontal' ? document.createTextNode(' ') : E('br'));
				self.setChangeEvents(inp, ['change']);
			});
			var first = node.querySelector('input');
			if (first) this.setUpdateEvents(first, ['change']);
		}
		return node;
	},
	getValue: function() {
		var o = this.options;
		if (o.widget === 'select') {
			var sel = this.node.querySelector('select');
			if (!o.multiple) return sel.value;
			return Array.prototype.filter.call(sel.options, function(x) { return x.selected && x.value !== ''; }).map(function(x) { return x.value; });
		}
		var checked = Array.prototype.filter.call(this.node.querySelectorAll('input'), function(i) { return i.checked; })
			.map(function(i) { return i.value; });
		return o.multiple ? checked : (checked[0] != null ? checked[0] : '');
	},
	setValue: function(value) {
		var vals = L.toArray(value).map(String);
		Array.prototype.forEach.call(this.node.querySelectorAll('option, input'), function(x) {
			if (x.tagName === 'OPTION') x.selected = vals.indexOf(x.value) >= 0;
			else x.checked = vals.indexOf(x.value) >= 0;
		});
	}
});

/* A dropdown of choices (text or markup with a description), single or
 * multiple, with an optional entry for a custom value. */
var Dropdown = UIElement.extend({
	__init__: function(value, choices, options) {
		this.choices = L.isObject(choices) ? choices : {};
		this.super('__init__', [value, Object.assign({
			multiple: false, create: false, optional: true, sort: false, select_placeholder: null,
			custom_placeholder: null, display_items: 3, dropdown_items: -1
		}, options)]);
		if (this.options.multiple == null) this.options.multiple = Array.isArray(value);
	},

	render: function() {
		var self = this, o = this.options;
		var values = L.toArray(this.value).map(String);
		var sb = E('div', { 'id': o.id, 'class': 'cfb-dropdown', 'tabindex': -1, 'multiple': o.multiple ? '' : null,
			'optional': o.optional ? '' : null, 'disabled': o.readonly || o.disabled ? '' : null });
		var ul = E('ul');
		sb.appendChild(ul);
		choiceKeys(this.choices, o.sort).forEach(function(k) {
			ul.appendChild(self.createItem(k, self.choices[k]));
		});
		values.forEach(function(v) {
			if (!ul.querySelector('li[data-value="' + CSS_escape(v) + '"]') && v !== '')
				ul.appendChild(self.createItem(v, L.htmlEscape(v)));
		});
		if (o.create) {
			var inp = E('input', { 'type': 'text', 'class': 'create-item-input', 'placeholder': o.custom_placeholder || o.placeholder || _('-- custom --') });
			inp.addEventListener('keydown', function(ev) {
				if (ev.key !== 'Enter') return;
				ev.preventDefault();
				self.createCustom(inp.value);
				inp.value = '';
			});
			inp.addEventListener('blur', function() { if (inp.value !== '') { self.createCustom(inp.value); inp.value = ''; } });
			ul.appendChild(E('li', { 'data-value': '-', 'class': 'create-item' }, inp));
		}
		if (o.name) sb.appendChild(E('input', { 'type': 'hidden', 'name': o.name }));
		this.bind(sb);
		this.setValue(this.value);
		sb.addEventListener('click', function(ev) {
			if (sb.hasAttribute('disabled')) return;
			var li = ev.target.closest('li');
			if (!sb.classList.contains('open')) { sb.classList.add('open'); return; }
			if (li && !li.classList.contains('create-item')) {
				self.toggleItem(sb, li);
				if (!o.multiple) sb.classList.remove('open');
			}
			else if (!li) sb.classList.remove('open');
		});
		/* focus moving into the custom value's field keeps the list open */
		sb.addEventListener('focusout', function(ev) {
			if (!ev.relatedTarget || !sb.contains(ev.relatedTarget)) sb.classList.remove('open');
		});
		this.setUpdateEvents(sb, ['cfb-dropdown-change']);
		sb.addEventListener('cfb-dropdown-change', function() {
			sb.setAttribute('data-changed', 'true');
			sb.dispatchEvent(new window.CustomEvent('widget-change', { bubbles: true }));
		});
		return sb;
	},

	createItem: function(value, label) {
		var li = E('li', { 'data-value': value }, [ label != null ? label : value ]);
		return li;
	},

	createCustom: function(value) {
		var sb = this.node, ul = sb.querySelector('ul');
		if (value === '') return;
		var li = ul.querySelector('li[data-value="' + CSS_escape(value) + '"]');
		if (!li) {
			li = this.createItem(value, L.htmlEscape(value));
			ul.insertBefore(li, ul.querySelector('li.create-item'));
		}
		this.toggleItem(sb, li, true);
	},

	/* Selects or deselects an item (`force` true or false decides). */
	toggleItem: function(sb, li, force) {
		var sel = force != null ? !!force : !li.hasAttribute('selected');
		if (!this.options.multiple && sel)
			Array.prototype.forEach.call(sb.querySelectorAll('li[selected]'), function(x) { x.removeAttribute('selected'); });
		if (sel) li.setAttribute('selected', '');
		else li.removeAttribute('selected');
		this.syncHidden();
		sb.dispatchEvent(new window.CustomEvent('cfb-dropdown-change', { bubbles: true, detail: { value: this.getValue() } }));
	},

	syncHidden: function() {
		var h = this.node.querySelector('input[type="hidden"]');
		if (h) h.value = L.toArray(this.getValue()).join(' ');
	},

	getValue: function() {
		var vals = Array.prototype.map.call(this.node.querySelectorAll('li[selected]'), function(li) { return li.getAttribute('data-value'); });
		return this.options.multiple ? vals : (vals[0] != null ? vals[0] : '');
	},

	setValue: function(value) {
		var self = this, vals = L.toArray(value).map(String);
		if (!this.options.multiple) vals = vals.slice(0, 1);
		Array.prototype.forEach.call(this.node.querySelectorAll('li[data-value]'), function(li) {
			if (vals.indexOf(li.getAttribute('data-value')) >= 0) li.setAttribute('selected', '');
			else li.removeAttribute('selected');
		});
		vals.forEach(function(v) {
			if (!self.node.querySelector('li[data-value="' + CSS_escape(v) + '"]') && v !== '') self.createCustom(v);
		});
		this.syncHidden();
	},

	addChoices: function(values, labels) {
		var self = this, ul = this.node.querySelector('ul');
		L.toArray(values).forEach(function(v) {
			if (!ul.querySelector('li[data-value="' + CSS_escape(v) + '"]'))
				ul.insertBefore(self.createItem(v, labels && labels[v] != null ? labels[v] : v), ul.querySelector('li.create-item'));
		});
	},

	clearChoices: function(resetValue) {
		Array.prototype.forEach.call(this.node.querySelectorAll('li[data-value]:not(.create-item)'), function(li) {
			if (resetValue || !li.hasAttribute('selected')) li.parentNode.removeChild(li);
		});
	},

	closeAllDropdowns: function() {
		Array.prototype.forEach.call(document.querySelectorAll('.cfb-dropdown.open'), function(d) { d.classList.remove('open'); });
	}
});

function CSS_escape(s) { return String(s).replace(/["\\]/g, '\\$&'); }

var Combobox = Dropdown.extend({
	__init__: function(value, choices, options) {
		this.super('__init__', [value, choices, Object.assign({ select_placeholder: _('-- Please choose --'),
			custom_placeholder: _('-- custom --'), dropdown_items: -1 }, options, { multiple: false, create: true })]);
	}
});

/* A button with a choice of actions: `options.click` (event, value) runs
 * for the chosen one, `options.classes` maps a value to button classes. */
var ComboButton = Dropdown.extend({
	__init__: function(value, choices, options) {
		this.super('__init__', [value, choices, Object.assign({ sort: true }, options, { multiple: false, create: false, optional: false })]);
	},
	render: function() {
		var self = this;
		var sb = this.super('render', []);
		sb.classList.add('cfb-button-combo');
		var btn = E('button', { 'class': 'cfb-button cfb-button-action', 'click': function(ev) {
			ev.stopPropagation();
			if (typeof self.options.click === 'function') return self.options.click.call(sb, ev, self.getValue());
		} }, [ this.choices[this.getValue()] || this.getValue() ]);
		sb.insertBefore(btn, sb.firstChild);
		sb.addEventListener('cfb-dropdown-change', function() {
			L.dom.content(btn, self.choices[self.getValue()] || self.getValue());
			var cls = self.options.classes && self.options.classes[self.getValue()];
			btn.className = 'cfb-button ' + (cls || 'cfb-button-action');
		});
		return sb;
	}
});

/* A list of values with an entry field (or a dropdown of choices). */
var DynamicList = UIElement.extend({
	__init__: function(values, choices, options) {
		this.choices = L.isObject(choices) ? choices : null;
		this.super('__init__', [L.toArray(values), options]);
	},
	render: function() {
		var self = this, o = this.options;
		var dl = this.bind(E('div', { 'id': o.id, 'class': 'cfb-dynlist', 'disabled': o.readonly || o.disabled ? '' : null }));
		this.value.forEach(function(v) { self.addItem(dl, v); });
		var input = E('input', { 'type': 'text', 'class': 'cfb-input-text', 'placeholder': o.placeholder });
		var add = E('div', { 'class': 'add-item' }, [ input, E('div', { 'class': 'btn cfb-button cfb-button-add', 'click': function() {
			if (input.value === '') return;
			if (self.vfunc && !self.checkEntry(input.value)) return;
			self.addItem(dl, input.value, true);
			input.value = '';
		} }, '+') ]);
		input.addEventListener('keydown', function(ev) {
			if (ev.key === 'Enter') { ev.preventDefault(); add.querySelector('.cfb-button-add').click(); }
		});
		dl.appendChild(add);
		dl.addEventListener('click', function(ev) {
			if (ev.target.classList.contains('remove')) {
				var item = ev.target.closest('.item');
				item.parentNode.removeChild(item);
				dl.dispatchEvent(new window.CustomEvent('cfb-dynlist-change', { bubbles: true }));
			}
		});
		this.setUpdateEvents(dl, ['cfb-dynlist-change']);
		dl.addEventListener('cfb-dynlist-change', function() {
			dl.setAttribute('data-changed', 'true');
			dl.dispatchEvent(new window.CustomEvent('widget-change', { bubbles: true }));
		});
		return dl;
	},
	checkEntry: function(v) {
		var val = L.validation.create(null, this.options.datatype || null, true, this.options.validate);
		var ok = val.test(v);
		var input = this.node.querySelector('.add-item input');
		input.classList.toggle('cfb-input-invalid', !ok);
		return ok;
	},
	addItem: function(dl, value, notify) {
		var label = this.choices && this.choices[value] != null ? this.choices[value] : L.htmlEscape(value);
		var item = E('div', { 'class': 'item', 'data-value': value }, [ E('span', {}, label),
			E('input', { 'type': 'hidden', 'name': this.options.name, 'value': value }), E('span', { 'class': 'remove' }, '×') ]);
		var add = dl.querySelector('.add-item');
		dl.insertBefore(item, add);
		if (notify) dl.dispatchEvent(new window.CustomEvent('cfb-dynlist-change', { bubbles: true }));
	},
	getValue: function() {
		return Array.prototype.map.call(this.node.querySelectorAll('.item'), function(i) { return i.getAttribute('data-value'); });
	},
	setValue: function(values) {
		var self = this;
		Array.prototype.forEach.call(this.node.querySelectorAll('.item'), function(i) { i.parentNode.removeChild(i); });
		L.toArray(values).forEach(function(v) { self.addItem(self.node, v); });
	}
});

var Hiddenfield = UIElement.extend({
	render: function() {
		return this.bind(E('input', { 'type': 'hidden', 'id': this.options.id, 'name': this.options.name, 'value': this.value }));
	},
	getValue: function() { return this.node.value; },
	setValue: function(v) { this.node.value = v; }
});

/* A file path with an upload button (through the web server's upload
 * gateway into `root_directory`). */
var FileUpload = UIElement.extend({
	__init__: function(value, options) {
		this.super('__init__', [value, Object.assign({ root_directory: '/etc/rore-uploads', enable_upload: true, enable_remove: true,
			show_hidden: false }, options)]);
	},
	render: function() {
		var self = this, o = this.options;
		var input = E('input', { 'type': 'text', 'class': 'cfb-input-text', 'name': o.name, 'id': o.id, 'value': this.value || '',
			'readonly': o.readonly ? '' : null, 'placeholder': o.placeholder });
		var file = E('input', { 'type': 'file', 'style': 'display:none', 'change': function() {
			if (!file.files || !file.files[0]) return;
			var dir = o.initial_directory || o.root_directory, name = dir.replace(/\/$/, '') + '/' + file.files[0].name.replace(/[\/\\]/g, '_');
			var data = new window.FormData();
			data.append('sessionid', L.env.sessionid);
			data.append('filename', name);
			data.append('filedata', file.files[0]);
			L.Request.post(L.env.cgi_base + '/cgi-upload', data).then(function(res) {
				if (!res.ok) throw L.makeError('UploadError', _('Upload request failed: %s').format(res.statusText || res.status));
				input.value = name;
				input.dispatchEvent(new window.Event('change', { bubbles: true }));
			}).catch(function(e) { L.error(e); }).catch(function() {});
		} });
		var node = this.bind(E('div', { 'class': 'cfb-filebrowser' }, [ input, file,
			o.enable_upload && !o.readonly ? E('button', { 'class': 'btn cfb-button-action', 'click': function(ev) { ev.preventDefault(); file.click(); } }, _('Upload file…')) : null ]));
		this.setUpdateEvents(input, ['keyup', 'blur', 'change']);
		this.setChangeEvents(input, ['change']);
		return node;
	},
	getValue: function() { return this.node.querySelector('input[type="text"]').value; }
});

/* Apply, confirm and revert */

var changes = L.Class.singleton({
	changes: {},

	init: function() {
		var self = this;
		return L.cfg.changes().then(function(ch) {
			self.changes = L.isObject(ch) ? ch : {};
			var n = 0;
			Object.keys(self.changes).forEach(function(p) { n += L.toArray(self.changes[p]).length; });
			self.setIndicator(n);
			return self.changes;
		}).catch(function() { return self.changes; });
	},

	setIndicator: function(n) {
		var ind = document.getElementById('indicators');
		if (!ind) return;
		var el = ind.querySelector('[data-indicator="cfg-changes"]');
		if (n > 0) {
			if (!el) {
				el = E('span', { 'data-indicator': 'cfg-changes', 'class': 'label notice', 'data-clickable': 'true',
					'click': L.bind(this.displayChanges, this) });
				ind.appendChild(el);
			}
			L.dom.content(el, _('Unsaved Changes') + ': ' + n);
		}
		else if (el) el.parentNode.removeChild(el);
	},

	renderChangeLine: function(pkg, ch) {
		var op = ch[0], sid = ch[1], opt = ch[2], val = ch[3];
		var q = function(v) { return "'" + L.htmlEscape(Array.isArray(v) ? v.join(' ') : v) + "'"; };
		switch (op) {
		case 'add': return 'cfg add %h %h'.format(pkg, opt || val || sid);
		case 'set': return opt != null ? 'cfg set %h.%h.%h=%s'.format(pkg, sid, opt, q(val)) : 'cfg set %h.%h=%s'.format(pkg, sid, q(val));
		case 'remove': return opt != null ? 'cfg del %h.%h.%h'.format(pkg, sid, opt) : 'cfg del %h.%h'.format(pkg, sid);
		case 'order': return 'cfg reorder %h.%h=%h'.format(pkg, sid, opt);
		case 'list-add': return 'cfg add_list %h.%h.%h=%s'.format(pkg, sid, opt, q(val));
		case 'list-del': return 'cfg del_list %h.%h.%h=%s'.format(pkg, sid, opt, q(val));
		case 'rename': return 'cfg rename %h.%h=%h'.format(pkg, sid, opt);
		}
		return '%h %h'.format(pkg, JSON.stringify(ch));
	},

	displayChanges: function() {
		var self = this, list = E('div', { 'class': 'cfg-change-list' });
		Object.keys(this.changes).sort().forEach(function(pkg) {
			list.appendChild(E('h5', {}, '# /etc/config/%h'.format(pkg)));
			L.toArray(self.changes[pkg]).forEach(function(ch) {
				list.appendChild(E('div', { 'class': 'cfg-change cfg-' + ch[0] }, [ E('var', {}, self.renderChangeLine(pkg, ch)) ]));
			});
		});
		ui.showModal(_('Configuration') + ' / ' + _('Changes'), [ list,
			E('div', { 'class': 'right' }, [
				E('button', { 'class': 'btn', 'click': ui.hideModal }, _('Close')), ' ',
				E('button', { 'class': 'btn cfb-button-reset', 'click': L.bind(this.revert, this) }, _('Revert')), ' ',
				E('button', { 'class': 'btn cfb-button-positive important', 'click': L.bind(this.apply, this, true) }, _('Save & Apply'))
			])
		]);
	},

	displayStatus: function(type, content) {
		if (type) {
			var msg = ui.showModal(null, [ E('div', { 'class': 'alert-message ' + (type || '') }, content) ], 'cfb-modal-status');
			msg.setAttribute('data-status', type);
			return msg;
		}
		ui.hideModal();
	},

	/* Page reload after a finished apply (a separate method so that it can
	 * be replaced). */
	reload: function() { window.location.href = window.location.href.split('#')[0]; },

	apply: function(checked) {
		var self = this, env = L.env;
		var url = L.url('admin/cfg', checked ? 'apply_rollback' : 'apply_unchecked');
		this.displayStatus('notice spinning', E('p', _('Starting configuration apply…')));
		return L.Request.post(url, null, { query: { sid: env.sessionid, token: env.token }, timeout: env.apply_timeout * 1000 * 4 }).then(function(res) {
			if (checked && res.status === 200) {
				var token = null;
				try { token = res.json().token; } catch (e) {}
				return self.confirm(true, Date.now() + env.apply_rollback * 1000, token);
			}
			if (res.status === 204) {
				if (checked) {
					self.displayStatus('notice', E('p', _('There are no changes to apply')));
					window.setTimeout(function() { self.displayStatus(false); }, env.apply_display * 1000);
					return;
				}
				return self.confirm(false, Date.now() + env.apply_rollback * 1000, null);
			}
			self.displayStatus('warning', [ E('h4', _('Apply request failed with status <code>%h</code>').format(res.statusText || res.status)),
				E('pre', {}, L.htmlEscape(res.text())),
				E('div', { 'class': 'right' }, E('button', { 'class': 'btn', 'click': L.bind(self.displayStatus, self, false) }, _('Dismiss'))) ]);
		}, function(err) {
			self.displayStatus('warning', [ E('h4', _('Apply request failed: %s').format(L.htmlEscape(err.message))),
				E('div', { 'class': 'right' }, E('button', { 'class': 'btn', 'click': L.bind(self.displayStatus, self, false) }, _('Dismiss'))) ]);
		});
	},

	/* Waits `apply_holdoff` seconds, then asks admin/cfg/confirm with the
	 * rollback token at most once a second until it answers 200 or 204, or
	 * the rollback deadline passes. */
	confirm: function(checked, deadline, token) {
		var self = this, env = L.env;
		var status = this.displayStatus('notice spinning', E('p', _('Applying configuration changes… %ds').format(Math.max(Math.floor((deadline - Date.now()) / 1000), 0))));
		var counter = window.setInterval(function() {
			var p = status.querySelector('p');
			if (p) L.dom.content(p, _('Applying configuration changes… %ds').format(Math.max(Math.floor((deadline - Date.now()) / 1000), 0)));
		}, 1000);

		return new Promise(function(resolve) {
			var done = function(ok) {
				window.clearInterval(counter);
				if (ok) {
					self.displayStatus('notice', E('p', _('Configuration changes applied.')));
					self.setIndicator(0);
					window.setTimeout(function() { self.reload(); resolve(true); }, env.apply_display * 1000);
				}
				else {
					self.displayStatus('warning', [ E('h4', _('Configuration changes have been rolled back!')),
						E('p', _('The device could not be reached within %d seconds after applying the pending changes, which caused the configuration to be rolled back for safety reasons.').format(env.apply_rollback)),
						E('div', { 'class': 'right' }, [
							E('button', { 'class': 'btn', 'click': function() { self.displayStatus(false); } }, _('Dismiss')), ' ',
							E('button', { 'class': 'btn cfb-button-negative important', 'click': L.bind(self.apply, self, false) }, _('Apply unchecked'))
						]) ]);
					/* the staged changes are the session's again */
					self.init();
					resolve(false);
				}
			};
			if (!checked) {
				/* an unchecked apply has nothing to confirm */
				window.setTimeout(function() { done(true); }, env.apply_holdoff * 1000);
				return;
			}
			var attempt = function() {
				if (Date.now() >= deadline) return done(false);
				var started = Date.now();
				var again = function() { window.setTimeout(attempt, Math.max(1000 - (Date.now() - started), 0)); };
				L.Request.post(L.url('admin/cfg/confirm'), null, { query: { token: token }, timeout: env.apply_timeout * 1000 }).then(function(res) {
					if (res.status === 200 || res.status === 204) done(true);
					else again();
				}, again);
			};
			window.setTimeout(attempt, env.apply_holdoff * 1000);
		});
	},

	revert: function() {
		var self = this, env = L.env;
		this.displayStatus('notice spinning', E('p', _('Reverting configuration…')));
		return L.Request.post(L.url('admin/cfg/revert'), null, { query: { sid: env.sessionid, token: env.token } }).then(function(res) {
			if (res.status === 200) {
				self.displayStatus('notice', E('p', _('Changes have been reverted.')));
				self.setIndicator(0);
				window.setTimeout(function() { self.reload(); }, env.apply_display * 1000);
				return true;
			}
			self.displayStatus('warning', [ E('h4', _('Revert request failed with status <code>%h</code>').format(res.statusText || res.status)),
				E('div', { 'class': 'right' }, E('button', { 'class': 'btn', 'click': L.bind(self.displayStatus, self, false) }, _('Dismiss'))) ]);
			return false;
		});
	}
});

var tabs = L.Class.singleton({
	/* Turns the children of `pane` (elements with data-tab and
	 * data-tab-title) into a tab group. */
	initTabGroup: function(panes) {
		if (!panes || !panes.length) return;
		var group = panes[0].parentNode;
		var menu = E('ul', { 'class': 'cfb-tabmenu' });
		var active = null;
		Array.prototype.forEach.call(panes, function(p, i) {
			var name = p.getAttribute('data-tab');
			var li = E('li', { 'class': 'cfb-tab' + (i === 0 ? '' : '-disabled'), 'data-tab': name },
				E('a', { 'href': '#', 'click': function(ev) { ev.preventDefault(); tabs.switchTab(group, name); } }, p.getAttribute('data-tab-title')));
			menu.appendChild(li);
			if (i === 0) active = name;
		});
		group.parentNode.insertBefore(menu, group);
		tabs.switchTab(group, active);
	},

	switchTab: function(group, name) {
		Array.prototype.forEach.call(group.children, function(p) {
			if (!p.hasAttribute('data-tab')) return;
			p.setAttribute('data-tab-active', p.getAttribute('data-tab') === name ? 'true' : 'false');
		});
		var menu = group.previousElementSibling;
		if (menu && menu.classList.contains('cfb-tabmenu'))
			Array.prototype.forEach.call(menu.children, function(li) {
				li.className = li.getAttribute('data-tab') === name ? 'cfb-tab' : 'cfb-tab-disabled';
			});
	}
});

var ui = L.Class.extend({
	__init__: function() {
		this.AbstractElement = UIElement;
		this.Textfield = Textfield;
		this.Textarea = Textarea;
		this.Checkbox = Checkbox;
		this.Select = Select;
		this.Dropdown = Dropdown;
		this.Combobox = Combobox;
		this.ComboButton = ComboButton;
		this.DynamicList = DynamicList;
		this.Hiddenfield = Hiddenfield;
		this.FileUpload = FileUpload;
		this.changes = changes;
		this.tabs = tabs;
		ui = this;
		var self = this;
		document.addEventListener('rore-loaded', function() { if (L.env.sessionid && L.env.sessionid !== '0'.repeat(32)) self.changes.init(); });
	},

	showModal: function(title, children) {
		var classes = Array.prototype.slice.call(arguments, 2);
		if (!modalDiv) {
			modalDiv = E('div', { 'id': 'modal_overlay' }, E('div', { 'class': 'modal', 'role': 'dialog', 'aria-modal': 'true' }));
			document.body.appendChild(modalDiv);
		}
		var dlg = modalDiv.firstElementChild;
		/* the session-expired notice stays until the page reloads */
		if (dlg.classList.contains('session-expired') && classes.indexOf('session-expired') < 0)
			return dlg;
		dlg.className = 'modal';
		classes.forEach(function(c) { if (c) String(c).split(/\s+/).forEach(function(x) { if (x) dlg.classList.add(x); }); });
		/* the dialog is named by its title */
		L.dom.content(dlg, [ title ? E('h4', { 'id': 'modal_title' }, title) : null, children ]);
		if (title) dlg.setAttribute('aria-labelledby', 'modal_title');
		else dlg.removeAttribute('aria-labelledby');
		document.body.classList.add('modal-overlay-active');
		modalDiv.scrollTop = 0;
		return dlg;
	},

	hideModal: function() {
		document.body.classList.remove('modal-overlay-active');
		if (modalDiv) L.dom.content(modalDiv.firstElementChild, null);
	},

	addNotification: function(title, children) {
		var classes = Array.prototype.slice.call(arguments, 2);
		var mc = document.getElementById('maincontent') || document.body;
		var msg = E('div', { 'class': 'alert-message fade-in' }, [
			E('div', { 'class': 'right' }, E('button', { 'class': 'btn', 'click': function(ev) {
				var m = ev.target.closest('.alert-message');
				if (m && m.parentNode) m.parentNode.removeChild(m);
			} }, _('Dismiss'))),
			title ? E('h4', {}, title) : null, children ]);
		classes.forEach(function(c) { if (c) String(c).split(/\s+/).forEach(function(x) { if (x) msg.classList.add(x); }); });
		mc.insertBefore(msg, mc.firstChild);
		return msg;
	},

	showIndicator: function(id, label, handler, style) {
		var ind = document.getElementById('indicators');
		if (!ind) return false;
		var el = ind.querySelector('span[data-indicator="' + id + '"]') || ind.appendChild(E('span', { 'data-indicator': id }));
		el.className = 'label ' + (style === 'active' ? 'notice' : '');
		if (typeof handler === 'function') { el.setAttribute('data-clickable', 'true'); el.onclick = handler; }
		L.dom.content(el, label);
		return true;
	},

	hideIndicator: function(id) {
		var el = document.querySelector('#indicators span[data-indicator="' + id + '"]');
		if (!el) return false;
		el.parentNode.removeChild(el);
		return true;
	},

	/* A handler that disables the clicked button (and marks it spinning)
	 * while the promise of `fn` runs. */
	createHandlerFn: function(ctx, fn) {
		var args = Array.prototype.slice.call(arguments, 2);
		if (typeof fn === 'string') fn = ctx[fn];
		if (typeof fn !== 'function') return null;
		return function(ev) {
			var t = ev && ev.currentTarget;
			if (t) { t.classList.add('spinning'); t.disabled = true; }
			return Promise.resolve(fn.apply(ctx, args.concat([ev]))).then(function(r) {
				if (t) { t.classList.remove('spinning'); t.disabled = false; }
				return r;
			}, function(e) {
				if (t) { t.classList.remove('spinning'); t.disabled = false; }
				L.error(e);
			}).catch(function() {});
		};
	},

	/* Loads the client view class "view.<name with / as .>". */
	instantiateView: function(name) {
		var vp = document.getElementById('view');
		return L.require('view.' + String(name).replace(/\//g, '.')).catch(function(err) {
			if (vp) L.dom.content(vp, E('div', { 'class': 'alert-message error' }, [
				E('h4', {}, _('Failed to load view')), E('pre', {}, L.htmlEscape(err.message)) ]));
			throw err;
		});
	},

	itemlist: function(node, items, sep) { return L.itemlist(node, items, sep); }
});

return ui;

/*
 * Translation functions of the browser and the support of the server-rendered
 * (legacy) forms: widgets built from data-ui-widget, dependencies from
 * data-depends, validation from data-type, row moves and table updates.
 *
 * The translation key equals the server's catalog key: the SuperFastHash of
 * the UTF-8 bytes of the squashed context, 0x01 and the squashed message,
 * followed by 0x02 and the plural index for a plural form.
 */
(function(window, document) {
	'use strict';

	var canonMax = 4096;

	/* UTF-8 bytes of a string; a lone surrogate is encoded as its own
	 * three-byte form. */
	function utf8(s) {
		var out = [];
		for (var i = 0; i < s.length; i++) {
			var c = s.charCodeAt(i);
			if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length) {
				var d = s.charCodeAt(i + 1);
				if (d >= 0xdc00 && d <= 0xdfff) {
					c = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00);
					i++;
				}
			}
			if (c < 0x80) out.push(c);
			else if (c < 0x800) out.push(0xc0 | (c >> 6), 0x80 | (c & 63));
			else if (c < 0x10000) out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
			else out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
		}
		return out;
	}

	/* SuperFastHash over bytes, as a 32-bit unsigned number. */
	function sfhBytes(b) {
		var len = b.length;
		if (!len) return 0;
		var h = len >>> 0, i = 0, t;
		var s8 = function(x) { return (x << 24) >> 24; };
		for (var n = len >> 2; n > 0; n--, i += 4) {
			h = (h + (b[i] | (b[i + 1] << 8))) >>> 0;
			t = (((b[i + 2] | (b[i + 3] << 8)) << 11) ^ h) >>> 0;
			h = ((h << 16) ^ t) >>> 0;
			h = (h + (h >>> 11)) >>> 0;
		}
		switch (len & 3) {
		case 3:
			h = (h + (b[i] | (b[i + 1] << 8))) >>> 0;
			h = (h ^ (h << 16)) >>> 0;
			h = (h ^ (s8(b[i + 2]) << 18)) >>> 0;
			h = (h + (h >>> 11)) >>> 0;
			break;
		case 2:
			h = (h + (b[i] | (b[i + 1] << 8))) >>> 0;
			h = (h ^ (h << 11)) >>> 0;
			h = (h + (h >>> 17)) >>> 0;
			break;
		case 1:
			h = (h + s8(b[i])) >>> 0;
			h = (h ^ (h << 10)) >>> 0;
			h = (h + (h >>> 1)) >>> 0;
			break;
		}
		h = (h ^ (h << 3)) >>> 0;
		h = (h + (h >>> 5)) >>> 0;
		h = (h ^ (h << 4)) >>> 0;
		h = (h + (h >>> 17)) >>> 0;
		h = (h ^ (h << 25)) >>> 0;
		h = (h + (h >>> 6)) >>> 0;
		return h;
	}

	function hex8(h) { return ('0000000' + h.toString(16)).slice(-8); }

	/* The hash of a text as 8 lower-case hex digits; nothing for "". */
	function sfh(s) {
		if (s == null || s === '') return null;
		return hex8(sfhBytes(utf8(String(s))));
	}

	/* Whitespace runs to one space, none at the ends. */
	function squash(s) {
		return String(s).replace(/[ \t\n\v\f\r]+/g, ' ').replace(/^ /, '').replace(/ $/, '');
	}

	/* The key of (message, context, plural index); null when no key can be
	 * formed, as on the server (index of 100 or more, text too long). */
	function key(msg, ctx, index) {
		if (index != null && index >= 100) return null;
		var room = index != null ? canonMax - 3 : canonMax;
		/* the server writes a trailing space before it drops it */
		var trail = function(s) { return /[^ \t\n\v\f\r][ \t\n\v\f\r]+$/.test(s) ? 1 : 0; };
		var bytes = [];
		if (ctx != null) {
			ctx = String(ctx);
			bytes = utf8(squash(ctx));
			if (bytes.length + trail(ctx) > room || bytes.length >= room) return null;
			bytes.push(1);
		}
		msg = String(msg);
		var m = utf8(squash(msg));
		if (bytes.length + m.length + trail(msg) > room) return null;
		bytes = bytes.concat(m);
		if (index != null) bytes = bytes.concat(utf8('\x02' + String(index)));
		return hex8(sfhBytes(bytes));
	}

	function table() { return (window.TR && typeof window.TR === 'object') ? window.TR : {}; }

	function translate(msg, ctx) {
		var k = key(msg, ctx, null);
		var tr = table();
		return (k != null && Object.prototype.hasOwnProperty.call(tr, k)) ? tr[k] : msg;
	}

	var pluralFn = null;

	function pluralIndex(n) {
		if (!pluralFn) {
			var header = table()['00000000'] || 'plural=(n != 1);';
			try {
				pluralFn = new Function('n', 'var nplurals, plural; ' + header + '; return plural;');
			} catch (e) {
				pluralFn = function(x) { return x != 1; };
			}
		}
		var idx;
		try { idx = +pluralFn(n); } catch (e) { idx = +(n != 1); }
		return isFinite(idx) && idx >= 0 ? Math.floor(idx) : +(n != 1);
	}

	function ntranslate(n, singular, plural, ctx) {
		var idx = pluralIndex(n);
		var k = key(singular, ctx, idx);
		var tr = table();
		if (k != null && Object.prototype.hasOwnProperty.call(tr, k)) return tr[k];
		return idx !== 0 ? plural : singular;
	}

	window.sfh = sfh;
	window._ = translate;
	window.N_ = ntranslate;
	window.cfb_key = key;

	/* Legacy forms */

	var deps = [];
	var removed = [];
	var validators = [];
	var strings = {};

	function fieldValue(id) {
		var node = document.getElementById(id);
		if (!node) {
			var named = document.getElementsByName(id);
			for (var i = 0; i < named.length; i++)
				if ((named[i].type === 'radio' || named[i].type === 'checkbox') ? named[i].checked : true)
					return named[i].value;
			return null;
		}
		if (window.L && window.L.dom) {
			var inst = window.L.dom.findClassInstance(node);
			if (inst && inst.node === node && typeof inst.getValue === 'function') {
				var v = inst.getValue();
				return Array.isArray(v) ? v.join(' ') : v;
			}
		}
		if (node.type === 'checkbox' || node.type === 'radio') return node.checked ? node.value : '';
		if (node.value !== undefined) return node.value;
		var input = node.querySelector('input, select, textarea');
		return input ? fieldValue(input.id || input.name) : null;
	}

	/* Whether a field with these alternatives is shown. */
	function depsHold(alts) {
		var any = false, hasDefault = false;
		for (var i = 0; i < alts.length; i++) {
			var a = alts[i], ok = true;
			if (a['!default']) hasDefault = true;
			for (var f in a) {
				if (f.charAt(0) === '!') continue;
				var v = fieldValue(f);
				if ((v == null ? '' : String(v)) !== String(a[f] == null ? '' : a[f])) ok = false;
			}
			if (a['!reverse']) ok = !ok;
			if (ok) any = true;
		}
		return any || (hasDefault && !any);
	}

	function cfb_d_add(node, alts, index) {
		deps.push({ node: node, alts: alts, index: index, parent: node.parentNode });
	}

	function insertByIndex(entry) {
		var parent = entry.parent, before = null;
		for (var c = parent.firstElementChild; c; c = c.nextElementSibling) {
			var ci = c.getAttribute('data-index');
			if (ci != null && +ci > entry.index) { before = c; break; }
		}
		parent.insertBefore(entry.node, before);
	}

	/* Re-evaluates every dependency: hidden fields are taken out of the
	 * page (so they are not submitted) and put back in their place. */
	function cfb_d_update() {
		var changed = true, passes = 0;
		while (changed && passes++ < 10) {
			changed = false;
			deps.forEach(function(e) {
				var show = depsHold(e.alts);
				var present = e.node.parentNode != null;
				if (show && !present) { insertByIndex(e); changed = true; }
				else if (!show && present) { e.node.parentNode.removeChild(e.node); changed = true; }
			});
		}
		var tabs = document.querySelectorAll('[data-tab]');
		Array.prototype.forEach.call(tabs, function(t) {
			t.classList.toggle('cfb-tab-empty', !t.querySelector('[data-index]'));
		});
		return removed;
	}

	function cfb_validate_field(input, optional, type) {
		if (!window.L || !window.L.validation) return null;
		var v = window.L.validation.create(input, type, optional);
		var run = function() { return v.validate(); };
		input.addEventListener('keyup', run);
		input.addEventListener('blur', run);
		input.addEventListener('change', run);
		validators.push({ input: input, run: run });
		run();
		return v;
	}

	function widgetClass(name) {
		var ui = window.L && window.L.ui;
		return ui && typeof ui[name] === 'function' ? ui[name] : null;
	}

	/* Builds every widget, dependency, validator and change listener of the
	 * page. Called again by templates after they add fields. */
	function cfb_init() {
		try { strings = JSON.parse(document.querySelector('[data-strings]').getAttribute('data-strings')) || {}; } catch (e) {}

		Array.prototype.forEach.call(document.querySelectorAll('[data-ui-widget]'), function(node) {
			var spec;
			try { spec = JSON.parse(node.getAttribute('data-ui-widget')); } catch (e) { return; }
			var Cls = widgetClass(spec[0]);
			if (!Cls) return;
			var w = Cls.instantiate(spec.slice(1));
			var el = w.render();
			/* the widget opens and closes its own dropdown */
			el.setAttribute('data-cfb-init', '1');
			el.addEventListener('widget-change', cfb_d_update);
			node.parentNode.replaceChild(el, node);
		});

		Array.prototype.forEach.call(document.querySelectorAll('[data-depends]'), function(node) {
			var alts;
			try { alts = JSON.parse(node.getAttribute('data-depends')); } catch (e) { return; }
			if (!Array.isArray(alts) || !alts.length) return;
			cfb_d_add(node, alts, +node.getAttribute('data-index'));
			node.removeAttribute('data-depends');
		});

		Array.prototype.forEach.call(document.querySelectorAll('[data-update]'), function(node) {
			node.getAttribute('data-update').split(' ').forEach(function(ev) {
				if (ev) node.addEventListener(ev, cfb_d_update);
			});
		});

		Array.prototype.forEach.call(document.querySelectorAll('[data-choices]'), function(node) {
			var ch;
			try { ch = JSON.parse(node.getAttribute('data-choices')); } catch (e) { return; }
			var Combo = widgetClass('Combobox');
			if (!Combo || !Array.isArray(ch)) return;
			var choices = {};
			(ch[0] || []).forEach(function(k, i) { choices[k] = (ch[1] || [])[i] != null ? ch[1][i] : k; });
			var w = new Combo(node.value, choices, {
				name: node.getAttribute('name'), id: node.id, sort: ch[0], optional: node.getAttribute('data-optional') === 'true',
				datatype: node.getAttribute('data-type'), select_placeholder: (strings.label || {}).choose,
				custom_placeholder: node.getAttribute('data-manual') || (strings.label || {}).custom
			});
			var el = w.render();
			el.addEventListener('widget-change', cfb_d_update);
			node.parentNode.replaceChild(el, node);
		});

		Array.prototype.forEach.call(document.querySelectorAll('[data-type]'), function(node) {
			if (node.tagName !== 'INPUT' && node.tagName !== 'TEXTAREA') return;
			cfb_validate_field(node, node.getAttribute('data-optional') === 'true', node.getAttribute('data-type'));
			node.removeAttribute('data-type');
		});

		Array.prototype.forEach.call(document.querySelectorAll('.cfb-dropdown'), function(node) {
			if (node.getAttribute('data-cfb-init')) return;
			node.setAttribute('data-cfb-init', '1');
			node.addEventListener('click', function() { node.classList.toggle('open'); });
		});

		if (window.L && window.L.ui && window.L.ui.tabs) {
			var groups = {};
			Array.prototype.forEach.call(document.querySelectorAll('[data-tab]'), function(p) {
				var g = p.parentNode;
				if (!g.getAttribute('data-cfb-tabs')) {
					g.setAttribute('data-cfb-tabs', '1');
					groups[Object.keys(groups).length] = g;
				}
			});
			Object.keys(groups).forEach(function(k) {
				var g = groups[k], panes = Array.prototype.filter.call(g.children, function(c) { return c.hasAttribute('data-tab'); });
				window.L.ui.tabs.initTabGroup(panes);
				var act = panes.filter(function(p) { return p.getAttribute('data-tab-active') === 'true'; })[0];
				if (act) window.L.ui.tabs.switchTab(g, act.getAttribute('data-tab'));
			});
		}

		cfb_d_update();
	}

	/* Refuses the submission while a validator fails, unless the form adds
	 * or deletes a section. */
	function cfb_validate_form(form, message) {
		if (form.cfb_state === 'add-section' || form.cfb_state === 'del-section') return true;
		var bad = validators.filter(function(v) { return v.input.isConnected && !v.run(); });
		if (bad.length) {
			window.alert(message);
			return false;
		}
		return true;
	}

	function cfb_validate_reset(form) {
		window.setTimeout(function() { cfb_validate_form(form, null); validators.forEach(function(v) { v.run(); }); }, 100);
		return true;
	}

	function cfb_submit(elem, name, value, action) {
		var form = elem.form || elem.closest('form');
		if (!form) return false;
		if (action) form.action = action;
		var input = form.querySelector('input[type="hidden"][name="' + name + '"]');
		if (!input) {
			input = document.createElement('input');
			input.type = 'hidden';
			input.name = name;
			form.appendChild(input);
		}
		input.value = value != null ? value : '1';
		form.submit();
		return true;
	}

	/* Moves a row up or down, restripes the table and stores the order of
	 * section names (space-separated) in the hidden field `store`. */
	function cfb_row_swap(elem, up, store) {
		var tr = elem.closest('tr');
		if (!tr) return false;
		var table = tr.parentNode;
		var rows = Array.prototype.filter.call(table.children, function(r) { return r.classList.contains('cfb-section-table-row'); });
		var i = rows.indexOf(tr);
		if (up && i > 0) table.insertBefore(tr, rows[i - 1]);
		else if (!up && i >= 0 && i < rows.length - 1) table.insertBefore(rows[i + 1], tr);
		rows = Array.prototype.filter.call(table.children, function(r) { return r.classList.contains('cfb-section-table-row'); });
		var order = [];
		rows.forEach(function(r, n) {
			r.classList.remove('cfb-rowstyle-1', 'cfb-rowstyle-2');
			r.classList.add('cfb-rowstyle-' + ((n % 2) + 1));
			var id = r.id.replace(/^cfb-[^-]+-/, '');
			if (id) order.push(id);
		});
		var input = document.getElementById(store);
		if (input) input.value = order.join(' ');
		return false;
	}

	function cfb_validate_named_section_add(input) {
		var btn = input.parentNode.querySelector('.cfb-button-add, button, input[type="submit"]');
		if (!btn) return;
		if (input.value !== '') btn.removeAttribute('disabled');
		else btn.setAttribute('disabled', '');
	}

	/* Replaces a table's data rows with `rows` (lists of cells), showing
	 * `placeholder` when there are none. */
	function cfb_update_table(tableSel, rows, placeholder) {
		var table = typeof tableSel === 'string' ? document.querySelector(tableSel) : tableSel;
		if (!table) return;
		var head = table.querySelector('tr, .tr');
		Array.prototype.slice.call(table.querySelectorAll('tr, .tr')).forEach(function(r) {
			if (r !== head && r.parentNode) r.parentNode.removeChild(r);
		});
		var cols = head ? head.children.length : 1;
		var body = head ? head.parentNode : table;
		(rows || []).forEach(function(row, n) {
			var tr = document.createElement('tr');
			tr.className = 'tr cfb-rowstyle-' + ((n % 2) + 1);
			(row || []).forEach(function(cell, i) {
				var td = document.createElement('td');
				td.className = 'td';
				var title = head && head.children[i] ? head.children[i].textContent : null;
				if (title) td.setAttribute('data-title', title);
				if (cell != null && typeof cell === 'object' && cell.nodeType) td.appendChild(cell);
				else td.innerHTML = cell != null ? String(cell) : '';
				tr.appendChild(td);
			});
			body.appendChild(tr);
		});
		if (!rows || !rows.length) {
			var tr = document.createElement('tr');
			tr.className = 'tr placeholder';
			var td = document.createElement('td');
			td.className = 'td';
			td.colSpan = cols;
			td.innerHTML = '<em>' + (placeholder || _('No data')) + '</em>';
			tr.appendChild(td);
			body.appendChild(tr);
		}
	}

	function _(s) { return translate(s); }

	window.cfb_init = cfb_init;
	window.cfb_d_update = cfb_d_update;
	window.cfb_validate_form = cfb_validate_form;
	window.cfb_validate_reset = cfb_validate_reset;
	window.cfb_submit = cfb_submit;
	window.cfb_row_swap = cfb_row_swap;
	window.cfb_validate_named_section_add = cfb_validate_named_section_add;
	window.cfb_update_table = cfb_update_table;
	window.cfb_validate_field = cfb_validate_field;

	document.addEventListener('rore-loaded', function() {
		if (window.L) window.L.require('validation').then(cfb_init).catch(function() {});
	});
})(window, document);

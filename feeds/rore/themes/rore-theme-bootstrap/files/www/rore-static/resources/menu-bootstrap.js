'use strict';
'require ui';
/*
 * The theme's menus, filled from the menu tree of admin/menu (fetched once
 * and kept for the browser session): "topmenu" holds the sections of the
 * mode with their pages, "modemenu" the modes, and "tabmenu" the children
 * of the section that the first three segments of the dispatch path name,
 * the fourth and later segments marking the active tabs.
 */

function entries(node) {
	var list = [];
	Object.keys((node && node.children) || {}).forEach(function(name) {
		var c = node.children[name];
		if (c.satisfied === false || !c.title) return;
		list.push({ name: name, node: c });
	});
	return list.sort(function(a, b) {
		var oa = a.node.order != null ? a.node.order : 1000, ob = b.node.order != null ? b.node.order : 1000;
		return oa !== ob ? oa - ob : (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
	});
}

function show(el) {
	if (!el) return;
	el.style.display = '';
	el.removeAttribute('hidden');
}

return L.Class.extend({
	__init__: function() {
		var self = this;
		this.ready = this.load().then(function(tree) { self.render(tree); return tree; }).catch(function(e) { L.error(e); }).catch(function() {});
	},

	/* The menu of this login: kept under the session id, so that another
	 * login in the same tab fetches its own. */
	load: function() {
		var sid = L.env.sessionid, cached = null;
		try { cached = JSON.parse(window.sessionStorage.getItem('menu')); } catch (e) {}
		if (cached && cached.sid === sid && cached.tree && typeof cached.tree === 'object') return Promise.resolve(cached.tree);
		return L.Request.get(L.url('admin/menu')).then(function(res) {
			if (!res.ok) throw L.makeError('NetworkError', 'Unable to load the menu: HTTP %d'.format(res.status));
			var tree = res.json();
			try { window.sessionStorage.setItem('menu', JSON.stringify({ sid: sid, tree: tree })); } catch (e) {}
			return tree;
		});
	},

	render: function(tree) {
		var path = L.env.dispatchpath || [];
		var mode = path[0] || 'admin';
		this.renderModeMenu(tree, mode);
		this.renderMainMenu(tree.children ? tree.children[mode] : null, [mode], path);
		this.renderTabMenu(tree, path);
	},

	renderModeMenu: function(tree, mode) {
		var ul = document.getElementById('modemenu');
		if (!ul) return;
		var list = entries(tree);
		L.dom.content(ul, list.map(function(e) {
			return E('li', { 'class': e.name === mode ? 'active' : null }, E('a', { 'href': L.url(e.name) }, _(e.node.title)));
		}));
		if (list.length > 1) show(ul);
	},

	renderMainMenu: function(node, base, path) {
		var ul = document.getElementById('topmenu');
		if (!ul || !node) return;
		var items = entries(node).map(function(e) {
			var url = base.concat(e.name);
			var sub = entries(e.node);
			var active = path[1] === e.name;
			if (!sub.length)
				return E('li', { 'class': active ? 'active' : null }, E('a', { 'href': L.url(url.join('/')) }, _(e.node.title)));
			return E('li', { 'class': 'dropdown' + (active ? ' active' : '') }, [
				E('a', { 'class': 'menu', 'href': '#', 'click': function(ev) {
					ev.preventDefault();
					ev.currentTarget.parentNode.classList.toggle('open');
				} }, _(e.node.title)),
				E('ul', { 'class': 'dropdown-menu' }, sub.map(function(s) {
					return E('li', { 'class': (active && path[2] === s.name) ? 'active' : null },
						E('a', { 'href': L.url(url.concat(s.name).join('/')) }, _(s.node.title)));
				}))
			]);
		});
		L.dom.content(ul, items);
		if (items.length) show(ul);
	},

	renderTabMenu: function(tree, path) {
		var holder = document.getElementById('tabmenu');
		if (!holder) return;
		var node = tree;
		for (var i = 0; i < 3 && node; i++)
			node = node.children ? node.children[path[i]] : null;
		var rows = [];
		var url = path.slice(0, 3);
		for (var depth = 3; node; depth++) {
			var list = entries(node);
			if (!list.length) break;
			var next = null;
			rows.push(E('ul', { 'class': 'tabs' }, list.map(function(e) {
				var active = path[depth] === e.name;
				if (active) next = e.node;
				return E('li', { 'class': 'tabmenu-item-' + e.name + (active ? ' active' : '') },
					E('a', { 'href': L.url(url.concat(e.name).join('/')) }, _(e.node.title)));
			})));
			if (!next) break;
			url = url.concat(path[depth]);
			node = next;
		}
		L.dom.content(holder, rows);
		if (rows.length) show(holder);
	}
});

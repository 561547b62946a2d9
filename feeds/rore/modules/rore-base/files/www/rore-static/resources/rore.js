/*
 * The browser runtime of the web interface: `L = new RoRE(environment)`.
 *
 * It holds the page environment, the class system, the module loader
 * (L.require), String.prototype.format, the request layer (L.Request),
 * the poll scheduler (L.Poll), the DOM builder (L.dom, E) and the view
 * base class (L.view). Bus calls, the configuration cache, widgets and
 * forms are modules loaded through L.require ("rpc", "cfg", "ui", "form").
 */
(function(window, document) {
	'use strict';

	/* Class system */

	var superState = '__superState__';

	function Class() {}

	Object.assign(Class, {
		/* A subclass with the methods of `props`; instances run the nearest
		 * `__init__` of the chain with the constructor's arguments. */
		extend: function(props) {
			var Parent = this;
			var Ctor = function() {
				if (!(this instanceof Ctor))
					throw new TypeError('Constructor must not be called without "new"');
				if (typeof this.__init__ === 'function')
					this.__init__.apply(this, arguments);
			};
			Ctor.prototype = Object.create(Parent.prototype);
			Object.defineProperty(Ctor.prototype, 'constructor', { value: Ctor, writable: true, configurable: true });
			Object.defineProperties(Ctor.prototype, Object.getOwnPropertyDescriptors(props || {}));
			Ctor.__base__ = Parent.prototype;
			Ctor.extend = Class.extend;
			Ctor.singleton = Class.singleton;
			Ctor.instantiate = Class.instantiate;
			Ctor.isSubclass = Class.isSubclass;
			return Ctor;
		},

		/* The subclass, instantiated once with the arguments. */
		singleton: function(props /*, args... */) {
			return Class.instantiate.call(Class.extend.call(this, props), Array.prototype.slice.call(arguments, 1));
		},

		instantiate: function(args) {
			return new (Function.prototype.bind.apply(this, [null].concat(args || [])))();
		},

		isSubclass: function(cls) {
			return cls != null && typeof cls === 'function' && cls.prototype instanceof this;
		},

		prototype: {
			/* Calls the base class's method `key` with the list `args`; nested
			 * calls walk up one class per level. Without `args` the base
			 * class's member itself is returned. */
			super: function(key, args) {
				var state = this[superState] || (Object.defineProperty(this, superState, { value: {} }), this[superState]);
				var start = state[key] || Object.getPrototypeOf(this);
				/* The class whose method runs now: the first one defining it. */
				while (start && !Object.prototype.hasOwnProperty.call(start, key))
					start = Object.getPrototypeOf(start);
				var base = start ? Object.getPrototypeOf(start) : null;
				while (base && !Object.prototype.hasOwnProperty.call(base, key))
					base = Object.getPrototypeOf(base);
				if (!base)
					return undefined;
				if (args === undefined)
					return base[key];
				if (typeof base[key] !== 'function')
					throw new ReferenceError(key + ' is not a method of the base class');
				var prev = state[key];
				state[key] = base;
				try {
					return base[key].apply(this, args);
				}
				finally {
					if (prev) state[key] = prev;
					else delete state[key];
				}
			},

			varargs: function(args, offset) {
				return Array.prototype.slice.call(args, offset || 0).concat(Array.prototype.slice.call(arguments, 2));
			}
		}
	});

	/* Errors */

	function makeError(type, msg) {
		var e = new Error(msg);
		e.name = type || 'Error';
		return e;
	}

	/* String.prototype.format */

	var htmlEntities = { '&': '&#38;', '<': '&#60;', '>': '&#62;', '"': '&#34;', "'": '&#39;' };

	function htmlEscape(s) {
		return String(s).replace(/[&<>"']/g, function(c) { return htmlEntities[c]; });
	}

	/* `x` (finite, >= 0) with `prec` decimals, ties rounded to even as C's
	 * printf rounds them. toFixed() works on the exact binary value but
	 * picks the larger neighbour on a tie. */
	function fixed(x, prec) {
		if (x >= 1e21) {
			var whole = BigInt(x).toString();
			return prec > 0 ? whole + '.' + '0'.repeat(prec) : whole;
		}
		prec = Math.min(prec, 99);
		var exact = x.toFixed(100);
		var dot = exact.indexOf('.');
		var tail = exact.substr(dot + 1 + prec);
		var s = x.toFixed(prec);
		if (/^50*$/.test(tail)) {
			var keep = exact.substr(0, dot + 1 + prec).replace(/\.$/, '');
			var last = +keep.charAt(keep.length - 1);
			if (last % 2 === 0)
				s = keep;
		}
		return s;
	}

	function durationText(secs) {
		secs = Math.floor(Number(secs) || 0);
		var neg = secs < 0 ? '-' : '';
		secs = Math.abs(secs);
		var d = Math.floor(secs / 86400), h = Math.floor(secs / 3600) % 24,
		    m = Math.floor(secs / 60) % 60, s = secs % 60;
		var out = [];
		if (d) out.push(d + 'd');
		if (d || h) out.push(h + 'h');
		if (d || h || m) out.push(m + 'm');
		out.push(s + 's');
		return neg + out.join(' ');
	}

	function unitText(val, base, prec) {
		var v = Number(val) || 0;
		var prefixes = base === 1024 ? ['', 'Ki', 'Mi', 'Gi', 'Ti', 'Pi', 'Ei'] : ['', 'k', 'M', 'G', 'T', 'P', 'E'];
		var i = 0;
		while (Math.abs(v) >= base && i < prefixes.length - 1) {
			v /= base;
			i++;
		}
		return (v < 0 ? '-' : '') + fixed(Math.abs(v), prec) + ' ' + prefixes[i];
	}

	function pad(s, width, left, ch) {
		if (s.length >= width)
			return s;
		var fill = ch.repeat(width - s.length);
		return left ? s + fill : fill + s;
	}

	/* printf-like formatting: flags "-", "+", " ", "0", "#", a width, a
	 * precision and the conversions b c d i u o x X f s q h t m and %%.
	 * %t is a duration in seconds, %m a number with a unit prefix whose
	 * width field is the base (1000, or 1024 as in "%1024.2mB"), %q a
	 * quoted string and %h HTML-escaped text. */
	function format(fmt, args) {
		var re = /%([-+ 0#]*)([0-9]+)?(?:\.([0-9]*))?([bcdiuoxXfsqhtm%])/g;
		var n = 0;
		return String(fmt).replace(re, function(all, flags, width, prec, conv) {
			if (conv === '%')
				return '%';
			var arg = args[n++];
			var left = flags.indexOf('-') >= 0;
			var zero = flags.indexOf('0') >= 0 && !left;
			var plus = flags.indexOf('+') >= 0 ? '+' : (flags.indexOf(' ') >= 0 ? ' ' : '');
			var alt = flags.indexOf('#') >= 0;
			var w = width ? +width : 0;
			var p = (prec !== undefined) ? (prec === '' ? 0 : +prec) : undefined;
			var sign = '', body;

			switch (conv) {
			case 'b': case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
				var num = Math.trunc(Number(arg));
				if (!isFinite(num)) num = 0;
				if (num < 0) { sign = '-'; num = -num; }
				else sign = plus;
				var radix = { b: 2, o: 8, x: 16, X: 16 }[conv] || 10;
				body = num.toString(radix);
				if (conv === 'X') body = body.toUpperCase();
				if (p !== undefined) {
					body = pad(body, p, false, '0');
				}
				if (alt && conv === 'o' && body.charAt(0) !== '0') body = '0' + body;
				if (alt && (conv === 'x' || conv === 'X')) sign += (conv === 'x' ? '0x' : '0X');
				break;
			case 'f':
				var f = Number(arg);
				if (isNaN(f)) { body = 'nan'; zero = false; sign = plus; }
				else {
					if (f < 0 || (f === 0 && 1 / f < 0)) { sign = '-'; f = -f; }
					else sign = plus;
					if (!isFinite(f)) { body = 'inf'; zero = false; }
					else body = fixed(f, p === undefined ? 6 : p);
					if (alt && p === 0 && isFinite(f)) body += '.';
				}
				break;
			case 'c':
				body = String.fromCharCode(Number(arg) || 0);
				break;
			case 's':
				body = (arg == null) ? String(arg) : String(arg);
				if (p !== undefined) body = body.substr(0, p);
				zero = false;
				break;
			case 'q':
				body = JSON.stringify(String(arg));
				zero = false;
				break;
			case 'h':
				body = htmlEscape(arg == null ? '' : arg);
				zero = false;
				break;
			case 't':
				body = durationText(arg);
				zero = false;
				break;
			case 'm':
				body = unitText(arg, w === 1024 ? 1024 : 1000, p === undefined ? 2 : p);
				return body;
			}

			if (zero)
				return sign + pad(body, w - sign.length, false, '0');
			return pad(sign + body, w, left, ' ');
		});
	}

	Object.defineProperty(String.prototype, 'format', {
		configurable: true, writable: true,
		value: function() { return format(this, arguments); }
	});

	/* Request layer */

	var Headers = Class.extend({
		__init__: function(xhr) {
			var hdrs = this.headers = {};
			(xhr.getAllResponseHeaders() || '').split(/\r\n/).forEach(function(line) {
				var m = /^([^:]+):\s*(.*)$/.exec(line);
				if (m) hdrs[m[1].trim().toLowerCase()] = m[2].trim();
			});
		},
		has: function(name) { return Object.prototype.hasOwnProperty.call(this.headers, String(name).toLowerCase()); },
		get: function(name) { var k = String(name).toLowerCase(); return this.has(k) ? this.headers[k] : null; }
	});

	var Response = Class.extend({
		__init__: function(xhr, url, duration) {
			this.ok = (xhr.status >= 200 && xhr.status <= 299);
			this.status = xhr.status;
			this.statusText = xhr.statusText;
			this.headers = new Headers(xhr);
			this.duration = duration;
			this.url = url;
			this.xhr = xhr;
			this.responseText = (xhr.responseType === '' || xhr.responseType === 'text') ? xhr.responseText : null;
		},
		text: function() { return this.responseText != null ? this.responseText : ''; },
		json: function() { return JSON.parse(this.text()); },
		blob: function() { return this.xhr.response; }
	});

	function toQuery(obj) {
		return Object.keys(obj).filter(function(k) { return obj[k] != null; }).map(function(k) {
			return encodeURIComponent(k) + '=' + encodeURIComponent(obj[k]);
		}).join('&');
	}

	/* A fetch that resolves for every HTTP status and rejects only when no
	 * answer came (a "NetworkError" or a "TimeoutError"). */
	function request(target, options) {
		options = options || {};
		var url = String(target);
		if (options.query) {
			var q = typeof options.query === 'string' ? options.query : toQuery(options.query);
			if (q) url += (url.indexOf('?') >= 0 ? '&' : '?') + q;
		}
		return new Promise(function(resolve, reject) {
			var xhr = new window.XMLHttpRequest();
			var method = options.method || 'GET';
			var start = Date.now();
			xhr.open(method, url, true);
			if (options.timeout) xhr.timeout = options.timeout;
			if (options.responseType) xhr.responseType = options.responseType;
			var hdrs = Object.assign({}, options.headers || {});
			var body = null;
			if (options.content !== undefined && options.content !== null) {
				var c = options.content;
				if (typeof c === 'string') body = c;
				else if (window.FormData && c instanceof window.FormData) body = c;
				else if (window.Blob && c instanceof window.Blob) body = c;
				else if (typeof c === 'object') {
					body = JSON.stringify(c);
					if (!hdrs['Content-Type']) hdrs['Content-Type'] = 'application/json';
				}
				else body = String(c);
			}
			Object.keys(hdrs).forEach(function(k) { xhr.setRequestHeader(k, hdrs[k]); });
			xhr.onload = function() {
				var res = new Response(xhr, url, Date.now() - start);
				if (res.status === 403 && res.headers.get('X-RoRE-Login-Required') === 'yes' && L)
					L.notifySessionExpiry();
				resolve(res);
			};
			xhr.onerror = function() {
				reject(makeError('NetworkError', 'XHR request to %s failed'.format(url)));
			};
			xhr.ontimeout = function() {
				reject(makeError('TimeoutError', 'XHR request to %s timed out after %dms'.format(url, options.timeout)));
			};
			xhr.send(body);
		});
	}

	var Request = Class.singleton({
		request: function(url, options) { return request(url, options); },
		get: function(url, options) { return request(url, Object.assign({}, options, { method: 'GET' })); },
		post: function(url, data, options) { return request(url, Object.assign({}, options, { method: 'POST', content: data })); }
	});

	/* Poll scheduler: one 1 s tick; a function runs when the tick count is
	 * a multiple of its interval and its previous run has finished. */
	var Poll = Class.singleton({
		__init__: function() {
			this.queue = [];
			this.tick = 0;
			this.timer = null;
		},
		add: function(fn, interval) {
			if (typeof fn !== 'function')
				throw new TypeError('Invalid poll function');
			interval = +interval || +(L && L.env.pollinterval) || 5;
			if (interval < 1) interval = 1;
			var entry = this.queue.filter(function(e) { return e.fn === fn; })[0];
			if (entry) entry.interval = interval;
			else this.queue.push({ fn: fn, interval: interval, running: false });
			if (this.queue.length === 1 && L && L.env.pollautostart !== false)
				this.start();
			return true;
		},
		remove: function(fn) {
			var before = this.queue.length;
			this.queue = this.queue.filter(function(e) { return e.fn !== fn; });
			if (!this.queue.length) this.stop();
			return this.queue.length !== before;
		},
		start: function() {
			if (this.timer) return false;
			this.tick = 0;
			this.timer = window.setInterval(this.step.bind(this), 1000);
			this.step();
			document.dispatchEvent(new window.CustomEvent('poll-start'));
			return true;
		},
		stop: function() {
			if (!this.timer) return false;
			window.clearInterval(this.timer);
			this.timer = null;
			document.dispatchEvent(new window.CustomEvent('poll-stop'));
			return true;
		},
		step: function() {
			var tick = this.tick++;
			this.queue.forEach(function(e) {
				if (tick % e.interval !== 0 || e.running)
					return;
				e.running = true;
				Promise.resolve().then(e.fn).catch(function(err) {
					if (L) L.error(err);
				}).catch(function() {}).then(function() { e.running = false; });
			});
		},
		active: function() { return this.timer != null; }
	});

	/* DOM builder */

	function isNode(x) { return x != null && typeof x === 'object' && typeof x.nodeType === 'number'; }

	var dom = Class.singleton({
		__init__: function() { this.classes = new window.WeakMap(); },

		elem: function(e) { return isNode(e) && e.nodeType === 1; },

		parse: function(s) {
			var t = document.createElement('template');
			t.innerHTML = String(s).trim();
			return t.content.firstElementChild ? document.importNode(t.content.firstElementChild, true) : null;
		},

		matches: function(node, selector) {
			return dom.elem(node) && node.matches(selector);
		},

		parent: function(node, selector) {
			return dom.elem(node) ? node.closest(selector) : null;
		},

		/* Appends children: nodes, lists of them, functions (called with the
		 * node), or text taken as markup. null and undefined add nothing. */
		append: function(node, children) {
			if (!isNode(node)) return null;
			if (Array.isArray(children)) {
				var last = null;
				children.forEach(function(c) { var r = dom.append(node, c); if (r) last = r; });
				return last;
			}
			if (children == null) return null;
			if (isNode(children)) return node.appendChild(children);
			if (typeof children === 'function') return dom.append(node, children(node));
			if (typeof children === 'object' && typeof children.render === 'function') return dom.append(node, children.render());
			var t = document.createElement('template');
			t.innerHTML = String(children);
			var lastc = t.content.lastChild;
			node.appendChild(document.importNode(t.content, true));
			return lastc ? node.lastChild : null;
		},

		content: function(node, children) {
			if (!isNode(node)) return null;
			while (node.firstChild) node.removeChild(node.firstChild);
			return dom.append(node, children);
		},

		attr: function(node, key, val) {
			if (!dom.elem(node)) return;
			if (L.isObject(key) && !Array.isArray(key)) {
				Object.keys(key).forEach(function(k) { dom.attr(node, k, key[k]); });
				return;
			}
			if (val == null) return;
			/* A function is an event listener: 'click' or 'onclick'. */
			if (typeof val === 'function') {
				node.addEventListener(key.replace(/^on/, ''), val);
				return;
			}
			if (key === 'style' && L.isObject(val)) {
				Object.keys(val).forEach(function(p) { node.style.setProperty(p, val[p]); });
				return;
			}
			if (L.isObject(val)) val = JSON.stringify(val);
			node.setAttribute(key, val);
		},

		/* E(tag or markup, attributes, children) */
		create: function(tag) {
			var args = Array.prototype.slice.call(arguments, 1);
			var attrs = (args.length > 1 || (L.isObject(args[0]) && !Array.isArray(args[0]) && !isNode(args[0]))) ? args.shift() : null;
			var children = args[0];
			var node;
			if (isNode(tag)) node = tag;
			else if (/^</.test(tag)) node = dom.parse(tag);
			else node = document.createElement(tag);
			if (attrs) dom.attr(node, attrs);
			if (children !== undefined) dom.append(node, children);
			return node;
		},

		data: function(node, key, val) {
			if (!node) return null;
			var store = this.classes.get(node) || {};
			this.classes.set(node, store);
			if (arguments.length < 3) return key == null ? store : store[key];
			if (val === null) { delete store[key]; return null; }
			store[key] = val;
			return val;
		},

		bindClassInstance: function(node, inst) { return this.data(node, '_class', inst); },

		findClassInstance: function(node) {
			for (var n = node; n; n = n.parentNode) {
				var inst = this.data(n, '_class');
				if (inst) return inst;
			}
			return null;
		},

		callClassMethod: function(node, method) {
			var inst = this.findClassInstance(node);
			if (!inst || typeof inst[method] !== 'function') return null;
			return inst[method].apply(inst, Array.prototype.slice.call(arguments, 2));
		},

		isEmpty: function(node, ignoreFn) {
			for (var c = node ? node.firstElementChild : null; c; c = c.nextElementSibling)
				if (!c.classList.contains('hidden') && (!ignoreFn || !ignoreFn(c)))
					return false;
			return true;
		}
	});

	/* View base class: load() then render(data) into #view, with the
	 * Save & Apply, Save and Reset footer unless a handler is null. */
	var view = Class.extend({
		__init__: function() {
			var vp = document.getElementById('view');
			var self = this;
			this.loaded = Promise.resolve().then(function() { return self.load(); })
				.then(function(data) { return self.render(data); })
				.then(function(nodes) {
					if (!vp) return nodes;
					dom.content(vp, nodes);
					dom.append(vp, self.addFooter());
					return nodes;
				}).catch(function(err) {
					if (vp) dom.content(vp, E('div', { 'class': 'alert-message error' }, [
						E('h4', {}, _('Unable to load view')), E('pre', {}, htmlEscape(err && err.message || err)) ]));
					L.error(err);
				}).catch(function() {});
		},

		load: function() {},
		render: function() {},

		maps: function() {
			var nodes = document.querySelectorAll('#view .cfb-map');
			return Array.prototype.map.call(nodes, function(n) { return dom.findClassInstance(n); })
				.filter(function(m) { return m && typeof m.save === 'function'; });
		},

		handleSave: function() {
			return Promise.all(this.maps().map(function(m) { return m.save(); }));
		},

		handleSaveApply: function(ev, mode) {
			return this.handleSave(ev).then(function() {
				return L.require('ui').then(function(ui) { return ui.changes.apply(mode === '0' ? false : true); });
			});
		},

		handleReset: function() {
			return Promise.all(this.maps().map(function(m) { return m.reset(); }));
		},

		addFooter: function() {
			var self = this, footer = E('div', { 'class': 'cfb-page-actions' });
			var ro = !L.hasViewPermission();
			var btn = function(cls, label, handler) {
				if (!handler) return null;
				return E('button', { 'class': 'cfb-button ' + cls, 'disabled': ro ? '' : null,
					'click': function(ev) { return self.__handler(ev, handler); } }, label);
			};
			dom.append(footer, [
				btn('cfb-button-apply', _('Save & Apply'), this.handleSaveApply), ' ',
				btn('cfb-button-save', _('Save'), this.handleSave), ' ',
				btn('cfb-button-reset', _('Reset'), this.handleReset)
			]);
			return footer.firstElementChild ? footer : null;
		},

		__handler: function(ev, fn) {
			var b = ev.currentTarget;
			if (b) b.classList.add('spinning');
			if (b) b.disabled = true;
			return Promise.resolve(fn.call(this, ev)).catch(function(e) { L.error(e); }).catch(function() {}).then(function() {
				if (b) b.classList.remove('spinning');
				if (b) b.disabled = false;
			});
		}
	});

	/* The runtime object */

	var L = null;
	function E() { return dom.create.apply(dom, arguments); }

	var RoRE = Class.extend({
		__init__: function(setenv) {
			L = this;
			var env = this.env = Object.assign({}, setenv || {});
			env.sessionid = env.sessionid || '0'.repeat(32);
			env.pollinterval = Math.max(+env.pollinterval || 5, 1);
			env.cbuspath = env.cbuspath || '/cbus/';
			env.scriptname = env.scriptname || '/cgi-bin/rore';
			env.nodespec = env.nodespec || {};
			env.apply_rollback = Math.max(+env.apply_rollback || 90, 90);
			env.apply_holdoff = Math.max(+env.apply_holdoff || 4, 1);
			env.apply_timeout = Math.max(+env.apply_timeout || 5, 1);
			env.apply_display = Math.max(+env.apply_display || 1.5, 1);

			/* base_url and resource_version from this script's own URL */
			var scripts = document.getElementsByTagName('script');
			for (var i = 0; i < scripts.length; i++) {
				var m = /^(.*)\/rore\.js(?:\?v=([^?&#]+))?/.exec(scripts[i].getAttribute('src') || '');
				if (m) {
					env.base_url = m[1];
					env.resource_version = m[2];
					break;
				}
			}
			if (!env.base_url) env.base_url = env.resource || '/rore-static/resources';
			env.cgi_base = env.scriptname.replace(/\/[^\/]*$/, '');

			this.Class = Class;
			this.baseclass = Class;
			this.dom = dom;
			this.view = view;
			this.Request = Request;
			this.Poll = Poll;
			this.Headers = Headers;
			this.Response = Response;
			this.modules = {};
			this.loading = {};
			this.features = null;

			window.E = E;
			var self = this;
			this.ready = Promise.all([
				this.require('rpc'), this.require('ui'), this.probeSystemFeatures()
			]).then(function() {
				document.dispatchEvent(new window.CustomEvent('rore-loaded'));
			}).catch(function(err) { self.error(err); }).catch(function() {});
			return this;
		},

		/* Modules */

		require: function(name, from) {
			var self = this;
			from = from || [];
			if (this.modules[name]) return Promise.resolve(this.modules[name]);
			if (this.loading[name]) return this.loading[name];
			if (from.indexOf(name) >= 0)
				return Promise.reject(makeError('DependencyError', 'Circular dependency: %s'.format(from.concat(name).join(' -> '))));
			if (!/^[a-zA-Z0-9_-]+(\.[a-zA-Z0-9_-]+)*$/.test(name))
				return Promise.reject(makeError('TypeError', 'Invalid module name: %s'.format(name)));

			var url = '%s/%s.js%s'.format(this.env.base_url, name.replace(/\./g, '/'),
				this.env.resource_version ? '?v=' + this.env.resource_version : '');

			var p = request(url).then(function(res) {
				if (!res.ok)
					throw makeError('NetworkError', 'HTTP error %d while loading class file "%s"'.format(res.status, url));
				var text = res.text();
				var deps = [], aliases = [];
				var re = /^\s*(?:\/\/[^\n]*\n\s*|\/\*[\s\S]*?\*\/\s*)*(['"])(.*?)\1\s*;?/;
				var rest = text, m;
				while ((m = re.exec(rest)) !== null) {
					var d = /^require\s+([a-zA-Z0-9_.-]+)(?:\s+as\s+([a-zA-Z_$][a-zA-Z0-9_$]*))?$/.exec(m[2]);
					rest = rest.substr(m[0].length);
					if (!d) {
						if (m[2] === 'use strict') continue;
						break;
					}
					deps.push(d[1]);
					aliases.push(d[2] || d[1].replace(/^.*\./, ''));
				}
				return Promise.all(deps.map(function(d) { return self.require(d, from.concat(name)); })).then(function(instances) {
					var factory;
					try {
						factory = new Function(['L', 'E', '_', 'N_'].concat(aliases).join(','), text + '\n//# sourceURL=' + url);
					}
					catch (e) {
						throw makeError('SyntaxError', '%s in class file "%s"'.format(e.message, url));
					}
					var cls = factory.apply(window, [self, E, _, N_].concat(instances));
					if (!Class.isSubclass(cls))
						throw makeError('TypeError', 'The class file "%s" did not yield a class'.format(url));
					var inst = new cls();
					self.modules[name] = inst;
					var parts = name.split('.'), obj = self;
					parts.slice(0, -1).forEach(function(seg) { obj = obj[seg] = obj[seg] || {}; });
					obj[parts[parts.length - 1]] = inst;
					return inst;
				});
			});
			this.loading[name] = p;
			p.catch(function() { delete self.loading[name]; });
			return p;
		},

		/* Helpers */

		raise: function(type, fmt) {
			var msg = fmt != null ? String(fmt).format.apply(String(fmt), Array.prototype.slice.call(arguments, 2)) : null;
			var e = (type instanceof Error) ? type : makeError(type || 'InternalError', msg);
			throw e;
		},

		/* Raises the error, shows it once as a page notification and throws
		 * it on. */
		error: function(type) {
			var e;
			try { this.raise.apply(this, arguments); }
			catch (err) { e = err; }
			if (e && !e.reported) {
				e.reported = true;
				var msg = (e.message || String(e));
				var ui = this.modules.ui;
				if (ui) ui.addNotification(e.name || _('Error'), E('pre', {}, htmlEscape(msg)), 'error');
				else if (window.console) window.console.error(e);
			}
			throw e;
		},

		bind: function(fn, self) {
			return Function.prototype.bind.apply(fn, [self].concat(Array.prototype.slice.call(arguments, 2)));
		},

		isObject: function(v) { return v !== null && typeof v === 'object'; },

		toArray: function(v) {
			if (v == null) return [];
			if (Array.isArray(v)) return v;
			if (typeof v === 'object') return [v];
			var s = String(v).trim();
			return s === '' ? [] : s.split(/\s+/);
		},

		resolveDefault: function(p, def) {
			return Promise.resolve(p).catch(function() { return def; });
		},

		sortedKeys: function(obj, key, sortmode) {
			if (!this.isObject(obj)) return [];
			var list = Object.keys(obj).map(function(k) {
				var v = (key != null) ? (obj[k] ? obj[k][key] : null) : k;
				if (sortmode === 'addr' && v != null)
					v = String(v).replace(/[0-9a-f]+/gi, function(g) { return ('0000' + g).substr(-4).toLowerCase(); });
				else if (sortmode === 'num')
					v = +v;
				return [k, v];
			});
			return list.sort(function(a, b) {
				if (a[1] === b[1]) return 0;
				if (a[1] == null) return 1;
				if (b[1] == null) return -1;
				return a[1] < b[1] ? -1 : 1;
			}).map(function(e) { return e[0]; });
		},

		sortedArray: function(list) {
			return list.slice().sort(function(a, b) { return a < b ? -1 : a > b ? 1 : 0; });
		},

		/* Fills `node` with label/value pairs, skipping null values. */
		itemlist: function(node, items, separators) {
			var children = [];
			if (!Array.isArray(separators)) separators = [separators || E('br')];
			for (var i = 0; i < items.length; i += 2) {
				if (items[i + 1] == null || items[i + 1] === '') continue;
				var sep = separators[(i / 2) % separators.length];
				if (children.length) children.push(isNode(sep) ? sep.cloneNode(true) : sep);
				children.push(E('span', { 'class': 'nowrap' }, [
					items[i] ? E('strong', {}, items[i] + ': ') : '', items[i + 1] ]));
			}
			dom.append(node, children);
			return node;
		},

		path: function(prefix, parts) {
			var url = [prefix || ''];
			for (var i = 0; i < parts.length; i++)
				if (/^(?:[a-zA-Z0-9_.%,;-]+\/)*[a-zA-Z0-9_.%,;-]+$/.test(parts[i]))
					url.push('/', parts[i]);
			if (url.length === 1) url.push('/');
			return url.join('');
		},

		url: function() { return this.path(this.env.scriptname, Array.prototype.slice.call(arguments)); },
		resource: function() { return this.path(this.env.base_url, Array.prototype.slice.call(arguments)); },
		media: function() { return this.path(this.env.media, Array.prototype.slice.call(arguments)); },
		location: function() { return this.path(this.env.scriptname, this.env.requestpath || []); },

		fragment: function() {
			var f = document.createDocumentFragment();
			dom.append(f, Array.prototype.slice.call(arguments));
			return f;
		},

		/* Features (rore getFeatures, cached for the browser session) */

		probeSystemFeatures: function() {
			var self = this;
			if (this.features) return Promise.resolve(this.features);
			try {
				var cached = window.sessionStorage.getItem('sysFeatures');
				if (cached) { this.features = JSON.parse(cached); return Promise.resolve(this.features); }
			} catch (e) {}
			return this.require('rpc').then(function(rpc) {
				return rpc.declare({ object: 'rore', method: 'getFeatures', expect: { '': {} } })();
			}).then(function(features) {
				self.features = features || {};
				try { window.sessionStorage.setItem('sysFeatures', JSON.stringify(self.features)); } catch (e) {}
				return self.features;
			}).catch(function() { self.features = {}; return self.features; });
		},

		hasSystemFeature: function(name, sub) {
			var f = this.features && this.features[name];
			if (sub != null) return !!(f && typeof f === 'object' && f[sub]);
			return !!f;
		},

		/* The session may write what the current page edits. */
		hasViewPermission: function() {
			var spec = this.env.nodespec || {};
			return spec.satisfied !== false && spec.readonly !== true;
		},

		notifySessionExpiry: function() {
			var ui = this.modules.ui;
			Poll.stop();
			if (ui) {
				ui.showModal(_('Session expired'), [
					E('div', { 'class': 'alert-message warning' }, _('A new login is required since the authentication session expired.')),
					E('div', { 'class': 'right' }, E('button', { 'class': 'btn cfb-button-positive important',
						'click': function() { window.location.reload(); } }, _('Log in…')))
				], 'session-expired');
			}
			if (this.env.sessionid) this.env.sessionid = '0'.repeat(32);
		},

		/* Helpers exposed for modules and tests */
		format: format,
		htmlEscape: htmlEscape,
		makeError: makeError
	});

	/* Translation fallbacks until cfb.js is loaded */
	if (typeof window._ !== 'function') window._ = function(s) { return s; };
	if (typeof window.N_ !== 'function') window.N_ = function(n, s, p) { return n === 1 ? s : p; };
	var _ = function() { return window._.apply(window, arguments); };
	var N_ = function() { return window.N_.apply(window, arguments); };

	window.RoRE = RoRE;
	window.baseclass = Class;
})(window, document);

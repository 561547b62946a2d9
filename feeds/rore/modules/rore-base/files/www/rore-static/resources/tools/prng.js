'use strict';
/*
 * A small seeded pseudo-random generator (32-bit xorshift) and the colour a
 * text always gets from it.
 */

var state = 1;

return L.Class.extend({
	seed: function(n) {
		state = (n >>> 0) || 1;
	},

	/* the next 32-bit value */
	int: function() {
		var x = state;
		x ^= x << 13;
		x ^= x >>> 17;
		x ^= x << 5;
		state = x >>> 0;
		return state;
	},

	/* [0, 1) with no arguments, [1, max] with one, [min, max] with two */
	get: function(min, max) {
		var r = this.int() / 4294967296;
		if (min === undefined) return r;
		if (max === undefined) { max = min; min = 1; }
		return Math.floor(r * (max - min + 1)) + min;
	},

	/* "#rrggbb" seeded from the hash of `text`: the same text gives the same
	 * colour; the channels stay in a mid range so that text on it reads. */
	derive_color: function(text) {
		this.seed(parseInt(window.sfh(String(text == null ? '' : text)) || '1', 16));
		var ch = [];
		for (var i = 0; i < 3; i++) ch.push(this.get(128, 255));
		return '#' + ch.map(function(c) { return ('0' + c.toString(16)).slice(-2); }).join('');
	}
});

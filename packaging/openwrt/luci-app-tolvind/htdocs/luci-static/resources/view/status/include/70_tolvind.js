'use strict';
'require baseclass';
'require rpc';

// Status -> Overview: each line tolvind watches in one row, its state in
// words and colour.

var callStatus = rpc.declare({ object: 'tolvin', method: 'status', expect: { lines: {} } });

var STATES = {
	working: [ _('working'), '#2e7d32' ],
	degraded: [ _('working but degraded'), '#e65100' ],
	failed: [ _('failed'), '#c62828' ],
	lost: [ _('lost'), '#7f0000' ],
	unknown: [ _('state unknown'), '#616161' ]
};

return baseclass.extend({
	title: _('Line monitor'),

	load: function() {
		return L.resolveDefault(callStatus(), {});
	},

	render: function(lines) {
		var rows = [ E('tr', { 'class': 'tr table-titles' }, [
			E('th', { 'class': 'th' }, _('Line')), E('th', { 'class': 'th' }, _('State')),
			E('th', { 'class': 'th' }, _('Since'))
		]) ];
		Object.keys(lines || {}).sort().forEach(function(name) {
			var line = lines[name].line || {};
			var state = line.state == 'working' && line.degraded ? 'degraded' : STATES[line.state] ? line.state : 'unknown';
			rows.push(E('tr', { 'class': 'tr', 'data-line': name }, [
				E('td', { 'class': 'td' }, E('a', { 'href': L.url('admin/status/tolvind') }, name)),
				E('td', { 'class': 'td', 'style': 'color:' + STATES[state][1] }, STATES[state][0]),
				E('td', { 'class': 'td' }, line.since ? new Date(line.since * 1000).toLocaleString() : '-')
			]));
		});
		return E('table', { 'class': 'table' }, rows);
	}
});

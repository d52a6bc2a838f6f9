'use strict';
'require view';
'require form';
'require ui';
'require tools.widgets as widgets';

// Services -> Line monitor: the lines of /etc/config/tolvind, each option
// checked here as "tolvinstat --check" checks the settings it becomes. Save &
// Apply commits; each changed line's daemon reads its settings again and
// keeps its history.

var HOSTS_MAX = 8;

// What the daemon takes as a far host: HOST (an echo), tcp://HOST:PORT or
// dns://HOST[:PORT][/NAME]; HOST an IPv4 address, an IPv6 one in brackets
// or a name. Null, or why not.
function hostProblem(entry) {
	var m = /^([A-Za-z0-9+.-]*):\/\/(.*)$/.exec(entry);
	if (!m)
		return /\s/.test(entry) ? _('no blanks within a host') : null;
	var method = m[1].toLowerCase(), rest = m[2], host, port = null, name = null;
	if (method != 'tcp' && method != 'dns')
		return _('an unknown method (HOST, tcp://HOST:PORT or dns://HOST[:PORT][/NAME])');
	var b = /^\[([^\]]*)\](.*)$/.exec(rest);
	if (b) {
		if (!/^[0-9A-Fa-f:.]+$/.test(b[1]) || b[1].indexOf(':') < 0)
			return _('brackets hold an IPv6 address ([2001:db8::1])');
		host = b[1];
		rest = b[2];
	}
	else {
		var end = rest.search(method == 'tcp' ? /:/ : /[:\/]/);
		host = end < 0 ? rest : rest.substr(0, end);
		rest = end < 0 ? '' : rest.substr(end);
	}
	if (!host.length)
		return _('no host');
	if (rest.charAt(0) == ':') {
		var p = /^:([^\/]*)(.*)$/.exec(rest);
		if (p[1].indexOf(':') >= 0)
			return _('an IPv6 address goes in brackets ([2001:db8::1])');
		if (!/^[0-9]{1,5}$/.test(p[1]) || +p[1] < 1 || +p[1] > 65535)
			return _('a port is a number from 1 to 65535');
		port = +p[1];
		rest = p[2];
	}
	if (method == 'tcp')
		return port == null ? _('a tcp host needs a port (tcp://HOST:PORT)')
			: rest.length ? _('nothing may follow the port (tcp://HOST:PORT)') : null;
	if (!rest.length)
		return null;
	if (rest.charAt(0) != '/')
		return 'dns://HOST[:PORT][/NAME]';
	name = rest.substr(1).replace(/\.$/, '');
	if (name.length > 253 || (name.length && !/^([A-Za-z0-9_-]{1,63}\.)*[A-Za-z0-9_-]{1,63}$/.test(name)))
		return _('the name asked is no DNS name (labels of letters, digits, - and _ between dots)');
	return null;
}

function number(value, least, most) {
	if (value == null || value === '')
		return true;
	if (!/^[0-9]+$/.test(value))
		return _('a whole number: tolvind would read "%s" as another').format(value);
	if (least != null && (+value < least || +value > most))
		return _('from %d to %d').format(least, most);
	return true;
}

// A whole number, of any size.
function whole(section_id, value) {
	return number(value);
}

function option(s, tab, type, name, title, description, check) {
	var o = s.taboption(tab, type, name, title, description);
	if (check)
		o.validate = check;
	o.rmempty = true;
	return o;
}

return view.extend({
	render: function() {
		var m = new form.Map('tolvind', _('Line monitor'),
			_('The lines tolvind watches, a section each. Save & Apply: each changed line\'s daemon reads its settings again and keeps its statistics, state and availability; a line added starts, one removed stops.'));
		var s = m.section(form.TypedSection, 'line', _('Lines'));
		s.addremove = true;
		s.anonymous = false;
		s.addbtntitle = _('Add line');
		var add = s.handleAdd;
		s.handleAdd = function(ev, name) {
			if (!/^[a-z0-9][a-z0-9_]{0,14}$/.test(name || '')) {
				ui.addNotification(null, E('p', _('A line\'s name: 1 to 15 of a-z, 0-9 and _, the first a letter or a digit; main is the default line.')), 'warning');
				return Promise.resolve();
			}
			return add.apply(this, [ ev, name ]);
		};
		s.tab('line', _('Line'));
		s.tab('alarms', _('Failed and lost'));
		s.tab('quality', _('Quality'));
		s.tab('more', _('Availability and events'));

		var o = s.taboption('line', form.Flag, 'enabled', _('Watched'), _('Off: the line is not watched.'));
		o.default = o.enabled;
		o.rmempty = false;

		o = option(s, 'line', widgets.NetworkSelect, 'interface', _('Interface'),
			_('The line\'s interface: the probes go over its device, bound anew when it comes up again.'));
		o.nocreate = false;

		var hosts = option(s, 'line', form.DynamicList, 'hosts', _('Far hosts'),
			_('Up to 8, all probed at once every cycle: an address or name for an echo, tcp://HOST:PORT for a connection attempt, dns://HOST[:PORT][/NAME] for a DNS query; an IPv6 address in brackets after a method.'),
			function(section_id, value) {
				var all = L.toArray(this.section.formvalue(section_id, 'hosts'));
				if (all.length > HOSTS_MAX)
					return _('tolvind probes the first %d').format(HOSTS_MAX);
				var problem = value ? hostProblem(value) : null;
				return problem ? _('%s: %s; tolvind would leave it out').format(value, problem) : true;
			});
		hosts.placeholder = '192.0.2.1';

		option(s, 'line', form.Value, 'reliability', _('Hosts that must answer'),
			_('How many of the far hosts must answer a cycle (1 where empty).'), function(section_id, value) {
				var count = L.toArray(this.section.formvalue(section_id, 'hosts')).length;
				var ok = number(value, 1, Math.max(1, Math.min(count, HOSTS_MAX)));
				return ok === true ? true : _('within 1 and the %d far hosts').format(count);
			}).placeholder = '1';

		option(s, 'line', form.Value, 'ipaddr', _('Address'),
			_('Without far hosts: the address probed (IPv4, IPv6 or a name).'));

		option(s, 'line', form.Value, 'pingint', _('Interval'),
			_('Seconds between two cycles; also the wait for the replies, at most 3 s.'),
			whole).placeholder = '10';

		// The failed and the lost test alike: judged or not, by cycles and by seconds.
		[ [ 'fail', _('Judge "line failed"'), _('Failed after cycles'),
			_('Failed cycles in a row that make the line failed; 0 or empty: not counted.'), _('Failed after seconds'),
			_('Seconds without an answered cycle that make the line failed; 0 or empty: not timed.') ],
		  [ 'lost', _('Judge "line lost"'), _('Lost after cycles'),
			_('Failed cycles in a row that make the line lost; 0 or empty: not counted.'), _('Lost after seconds'),
			_('Seconds without an answered cycle that make the line lost; 0 or empty: not timed.') ] ].forEach(function(t) {
			option(s, 'alarms', form.Flag, t[0] + 'check', t[1]);
			option(s, 'alarms', form.Value, t[0] + 'num', t[2], t[3], whole).depends(t[0] + 'check', '1');
			option(s, 'alarms', form.Value, t[0] + 'time', t[4], t[5], whole).depends(t[0] + 'check', '1');
		});
		option(s, 'alarms', form.Flag, 'lostrstiface', _('Restart the line\'s service when lost'),
			_('/sbin/service SERVICE restart, the service below (ppp where empty).')).depends('lostcheck', '1');
		option(s, 'alarms', form.Value, 'rstservice', _('Service'), _('The line\'s service to restart.'),
			function(section_id, value) {
				return !value || /^[A-Za-z0-9_.-]+$/.test(value) ? true : _('a service\'s name');
			}).depends('lostrstiface', '1');
		option(s, 'alarms', form.Flag, 'lostreboot', _('Reboot the router when lost'),
			_('At most once a hold, across boots and lines.')).depends('lostcheck', '1');
		option(s, 'alarms', form.Value, 'reboothold', _('Hold between reboots'),
			_('The least seconds between two reboots for a lost line (3600 where empty; 0: none).'),
			whole).depends('lostreboot', '1');

		option(s, 'quality', form.Flag, 'degrcheck', _('Judge the quality'),
			_('A working line is degraded at or above either threshold, restored at or below both recovery thresholds held long enough.'));
		option(s, 'quality', form.Value, 'degrnum', _('Probes judged'), _('The newest probes judged (10 where empty).'),
			function(section_id, value) { return number(value, 1, 10000); }).depends('degrcheck', '1');
		var pairs = [ [ 'degrloss', 'recovloss', _('Degraded at loss (%)'), _('Restored at loss (%)'), 100 ],
			[ 'degrrtt', 'recovrtt', _('Degraded at median round trip (ms)'), _('Restored at median round trip (ms)'), null ] ];
		pairs.forEach(function(p) {
			option(s, 'quality', form.Value, p[0], p[2], _('0 or empty: not judged.'),
				function(section_id, value) { return number(value, p[4] != null ? 0 : null, p[4]); }).depends('degrcheck', '1');
			option(s, 'quality', form.Value, p[1], p[3], _('Below the degraded threshold where empty.'),
				function(section_id, value) {
					var ok = number(value, p[4] != null ? 0 : null, p[4]), degraded = this.section.formvalue(section_id, p[0]);
					if (ok !== true)
						return ok;
					return (!value || !degraded || +degraded == 0 || +value < +degraded) ? true
						: _('below the degraded threshold, else a degraded line is never restored');
				}).depends('degrcheck', '1');
		});
		option(s, 'quality', form.Value, 'recovtime', _('Held for seconds'), _('How long the recovery must hold (0: at once).'),
			whole).depends('degrcheck', '1');

		option(s, 'more', form.Flag, 'exposeavail', _('Keep availability'),
			_('The availability counters, in memory and copied to flash.'));
		var past = option(s, 'more', form.Flag, 'history', _('Keep the past'),
			_('Outages, and each minute, hour and day of the line, for the status page\'s chart; in memory and copied to flash.'));
		past.default = '1';
		option(s, 'more', form.Value, 'availkeepint', _('Copy to flash every'),
			_('Seconds between two writes of the counters and the past to flash (3600 where empty: 24 a day).'),
			function(section_id, value) { return number(value, 1, 86400); });
		option(s, 'more', form.Flag, 'failover', _('Fail-over'),
			_('The hotplug fail-over example moves the default route off the line while it is lost or degraded.'));
		option(s, 'more', form.Value, 'eventcmd', _('Event program'),
			_('A program run at every change of the line; empty: the hotplug scripts of /etc/hotplug.d/tolvin.'),
			function(section_id, value) {
				return !value || value.charAt(0) == '/' ? true : _('an absolute path: tolvind would look it up along its own PATH');
			});

		return m.render();
	}
});

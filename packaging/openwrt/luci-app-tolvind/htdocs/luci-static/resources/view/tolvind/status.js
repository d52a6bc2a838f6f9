'use strict';
'require view';
'require rpc';
'require poll';
'require dom';

// Status -> Line monitor: a card a line, as "ubus call tolvin status" gives
// it, a chart of its round-trip ring from "ubus call tolvin samples" and one
// of its past from "ubus call tolvin history" (minutes of 48 hours, hours of
// 90 days or days of 3 years, chosen on the card), refreshed every few
// seconds without reloading the page: the samples' and rows' calls ask only
// for those after the newest already here.

var REFRESH_SECONDS = 5;
var RING = 10000;               // the daemon keeps the newest 10000 samples
var CHART_WIDTH = 720, CHART_HEIGHT = 160, CHART_LEFT = 44, CHART_BOTTOM = 18;

var callStatus = rpc.declare({ object: 'tolvin', method: 'status', expect: { lines: {} }, reject: true });
var callSamples = rpc.declare({ object: 'tolvin', method: 'samples', params: [ 'count', 'after' ],
	expect: { lines: {} }, reject: true });
var callHistory = rpc.declare({ object: 'tolvin', method: 'history', params: [ 'line', 'kind', 'after' ],
	reject: true });

// The kinds of rows a card's chart of the past shows: each row's length
// (seconds) and how many the daemon keeps.
var KINDS = {
	minute: { text: _('48 hours, a row a minute'), seconds: 60, kept: 2880 },
	hour: { text: _('90 days, a row an hour'), seconds: 3600, kept: 2160 },
	day: { text: _('3 years, a row a day'), seconds: 86400, kept: 1096 }
};
var PERIODS = [ [ '24h', _('24 h') ], [ '7d', _('7 d') ], [ '30d', _('30 d') ], [ '365d', _('365 d') ] ];

var STATES = {
	working: { text: _('working'), color: '#2e7d32' },
	degraded: { text: _('working but degraded'), color: '#e65100' },
	failed: { text: _('failed'), color: '#c62828' },
	lost: { text: _('lost'), color: '#7f0000' },
	unknown: { text: _('state unknown'), color: '#616161' }
};

function pad(n) { return (n < 10 ? '0' : '') + n; }

function date(seconds) {
	var d = new Date(seconds * 1000);
	return '%d-%s-%s %s:%s:%s'.format(d.getFullYear(), pad(d.getMonth() + 1), pad(d.getDate()),
		pad(d.getHours()), pad(d.getMinutes()), pad(d.getSeconds()));
}

function ms(usec) {
	return (usec == null || usec < 0) ? _('no value') : '%.3f ms'.format(usec / 1000);
}

function duration(seconds) {
	var d = Math.floor(seconds / 86400), h = Math.floor(seconds % 86400 / 3600), m = Math.floor(seconds % 3600 / 60);
	return '%d d %02d h %02d min'.format(d, h, m);
}

// The state a line's card says: the daemon's verdict, degraded apart.
function stateOf(line) {
	var l = line.line || {};
	if (l.state == 'working' && l.degraded)
		return 'degraded';
	return STATES[l.state] ? l.state : 'unknown';
}

// A line's ring in the browser: the samples' numbers, times and round trips.
function Ring() { this.first = 0; this.times = []; this.rtts = []; }

Ring.prototype.take = function(answer) {
	if (!answer || answer.first == null)
		return;
	var entries = (answer.samples || '').length ? answer.samples.split(',') : [];
	// Anything but the next numbers (a restarted daemon) starts the ring anew.
	if (answer.first != this.first + this.times.length) {
		this.first = answer.first;
		this.times = [];
		this.rtts = [];
	}
	var time = 0;
	for (var i = 0; i < entries.length; i++) {
		var parts = entries[i].split('/');
		time = (i == 0) ? +parts[0] : time + +parts[0];
		this.times.push(time);
		this.rtts.push(+parts[1]);
	}
	var over = this.times.length - RING;
	if (over > 0) {
		this.times.splice(0, over);
		this.rtts.splice(0, over);
		this.first += over;
	}
};

Ring.prototype.newest = function() { return this.first + this.times.length - 1; };

// The chart: each pixel column the least to greatest round trip of its
// answered samples (light) and their median (dark), a red mark where
// samples were lost, the more of the column lost the taller.
// An empty chart of class `cls`: the SVG element, and a function that adds
// an element of it with its attributes (and text).
function canvas(cls) {
	var ns = 'http://www.w3.org/2000/svg', svg = document.createElementNS(ns, 'svg');
	var node = function(name, attrs, text) {
		var e = document.createElementNS(ns, name);
		for (var k in attrs)
			e.setAttribute(k, attrs[k]);
		if (text != null)
			e.textContent = text;
		svg.appendChild(e);
		return e;
	};
	svg.setAttribute('viewBox', '0 0 %d %d'.format(CHART_WIDTH, CHART_HEIGHT));
	svg.setAttribute('width', '100%');
	svg.setAttribute('class', cls);
	node('rect', { x: CHART_LEFT, y: 0, width: CHART_WIDTH - CHART_LEFT, height: CHART_HEIGHT - CHART_BOTTOM,
		fill: '#fafafa', stroke: '#ccc' });
	return { svg: svg, node: node };
}

function chart(ring) {
	var n = ring.times.length, plot = CHART_WIDTH - CHART_LEFT, height = CHART_HEIGHT - CHART_BOTTOM;
	var c = canvas('tolvind-chart'), svg = c.svg, node = c.node;
	if (n == 0) {
		node('text', { x: CHART_LEFT + 8, y: 20, 'font-size': 12 }, _('no samples yet'));
		return svg;
	}
	var columns = [], answered = [];
	for (var i = 0; i < n; i++)
		if (ring.rtts[i] >= 0)
			answered.push(ring.rtts[i]);
	answered.sort(function(a, b) { return a - b; });
	// The scale: the 98th percentile with room above, so that a few slow
	// replies do not flatten the rest.
	var top = answered.length ? answered[Math.floor((answered.length - 1) * 0.98)] * 1.25 : 1000;
	top = Math.max(top, 100);
	for (var c = 0; c < plot; c++)
		columns.push({ rtts: [], lost: 0, count: 0 });
	// Each sample in its column; fewer samples than columns each span theirs.
	var place = function(col, rtt) {
		col.count++;
		if (rtt < 0)
			col.lost++;
		else
			col.rtts.push(rtt);
	};
	if (n >= plot)
		for (var i = 0; i < n; i++)
			place(columns[Math.min(plot - 1, Math.floor(i * plot / n))], ring.rtts[i]);
	else
		for (var c = 0; c < plot; c++)
			place(columns[c], ring.rtts[Math.floor(c * n / plot)]);
	var y = function(usec) { return height - Math.min(usec, top) / top * (height - 4); };
	var drawn = 0;
	for (var c = 0; c < plot; c++) {
		var col = columns[c], x = CHART_LEFT + c + 0.5;
		if (col.lost > 0)
			node('line', { x1: x, x2: x, y1: height, y2: height - 4 - col.lost / col.count * 24, stroke: '#d32f2f',
				'class': 'lost' });
		if (!col.rtts.length)
			continue;
		col.rtts.sort(function(a, b) { return a - b; });
		var low = col.rtts[0], high = col.rtts[col.rtts.length - 1], median = col.rtts[(col.rtts.length - 1) >> 1];
		node('line', { x1: x, x2: x, y1: y(low), y2: Math.min(y(high), y(low) - 1), stroke: '#90caf9' });
		node('line', { x1: x, x2: x, y1: y(median) + 1, y2: y(median) - 1, stroke: '#0d47a1', 'class': 'answered' });
		drawn++;
	}
	node('text', { x: CHART_LEFT - 4, y: 10, 'text-anchor': 'end', 'font-size': 10 }, '%.1f ms'.format(top / 1000));
	node('text', { x: CHART_LEFT - 4, y: height, 'text-anchor': 'end', 'font-size': 10 }, '0');
	node('text', { x: CHART_LEFT, y: CHART_HEIGHT - 4, 'font-size': 10 }, date(ring.times[0]));
	node('text', { x: CHART_WIDTH, y: CHART_HEIGHT - 4, 'text-anchor': 'end', 'font-size': 10 }, date(ring.times[n - 1]));
	svg.setAttribute('data-samples', n);
	svg.setAttribute('data-columns', drawn);
	return svg;
}

// A line's past in the browser: the rows of the chosen kind, each
// [start, probes, answered, least, median, greatest, jitter, monitored,
// available] (round trips in microseconds, null none), oldest first.
function Past() { this.kind = 'minute'; this.rows = []; }

Past.prototype.take = function(answer) {
	if (!answer || answer.kind != this.kind || !Array.isArray(answer.rows))
		return;
	var first = answer.rows.length ? answer.rows[0][0] : null;
	// The rows asked for start at the newest one here, which was still open.
	while (first != null && this.rows.length && this.rows[this.rows.length - 1][0] >= first)
		this.rows.pop();
	this.rows = this.rows.concat(answer.rows);
	if (this.rows.length > KINDS[this.kind].kept)
		this.rows.splice(0, this.rows.length - KINDS[this.kind].kept);
};

Past.prototype.after = function() { return this.rows.length ? this.rows[this.rows.length - 1][0] : 0; };

// The chart of the past: each row's least to greatest round trip (light)
// and the line of its medians (dark) over time, a red mark where probes
// were lost, the more of the row lost the taller.
function pastChart(past) {
	var rows = past.rows, plot = CHART_WIDTH - CHART_LEFT, height = CHART_HEIGHT - CHART_BOTTOM;
	var c = canvas('tolvind-past'), svg = c.svg, node = c.node;
	svg.setAttribute('data-kind', past.kind);
	svg.setAttribute('data-rows', rows.length);
	if (!rows.length) {
		node('text', { x: CHART_LEFT + 8, y: 20, 'font-size': 12 }, _('no rows yet'));
		return svg;
	}
	var medians = rows.filter(function(r) { return r[4] != null; }).map(function(r) { return r[4]; })
		.sort(function(a, b) { return a - b; });
	var top = Math.max(medians.length ? medians[Math.floor((medians.length - 1) * 0.98)] * 2 : 1000, 100);
	// Each row its slot of the time axis, from the first row's start to the
	// newest one's end: the band a bar across it, the median its middle.
	var span = KINDS[past.kind].seconds, t0 = rows[0][0], t1 = rows[rows.length - 1][0] + span;
	var x = function(t) { return CHART_LEFT + (t - t0) / (t1 - t0) * plot; };
	var y = function(usec) { return height - Math.min(usec, top) / top * (height - 4); };
	var line = [], lost = 0;
	rows.forEach(function(r) {
		var left = x(r[0]), width = Math.max(x(r[0] + span) - left, 1), at = left + width / 2;
		if (r[1] > r[2]) {
			var mark = 4 + (r[1] - r[2]) / r[1] * 24;
			node('rect', { x: left, y: height - mark, width: width, height: mark, fill: '#d32f2f', 'class': 'lost' });
			lost++;
		}
		if (r[3] == null)
			return;
		node('rect', { x: left, y: y(r[5]), width: width, height: Math.max(y(r[3]) - y(r[5]), 1), fill: '#90caf9' });
		line.push('%.1f,%.1f'.format(at, y(r[4])));
	});
	// One row alone: its median across its slot.
	if (line.length == 1)
		line = [ '%.1f,%s'.format(CHART_LEFT, line[0].split(',')[1]), '%.1f,%s'.format(CHART_WIDTH, line[0].split(',')[1]) ];
	if (line.length)
		node('polyline', { points: line.join(' '), fill: 'none', stroke: '#0d47a1', 'stroke-width': 1.2, 'class': 'median' });
	node('text', { x: CHART_LEFT - 4, y: 10, 'text-anchor': 'end', 'font-size': 10 }, '%.1f ms'.format(top / 1000));
	node('text', { x: CHART_LEFT - 4, y: height, 'text-anchor': 'end', 'font-size': 10 }, '0');
	node('text', { x: CHART_LEFT, y: CHART_HEIGHT - 4, 'font-size': 10 }, date(t0));
	node('text', { x: CHART_WIDTH, y: CHART_HEIGHT - 4, 'text-anchor': 'end', 'font-size': 10 }, date(rows[rows.length - 1][0]));
	svg.setAttribute('data-lost', lost);
	return svg;
}

function row(name, value) {
	return E('tr', { 'class': 'tr' }, [ E('td', { 'class': 'td left', 'width': '33%' }, name), E('td', { 'class': 'td left' }, value) ]);
}

function hostsTable(line) {
	if (!line.hosts || !line.hosts.length)
		return E([]);
	var rows = [ E('tr', { 'class': 'tr table-titles' }, [
		E('th', { 'class': 'th' }, _('Far host')), E('th', { 'class': 'th' }, _('Method')),
		E('th', { 'class': 'th' }, _('Newest cycle')), E('th', { 'class': 'th' }, _('Round trip')),
		E('th', { 'class': 'th' }, _('Replies'))
	]) ];
	line.hosts.forEach(function(h) {
		rows.push(E('tr', { 'class': 'tr', 'data-host': h.address }, [
			E('td', { 'class': 'td' }, h.address), E('td', { 'class': 'td' }, h.method || 'icmp'),
			E('td', { 'class': 'td', 'style': 'color:' + (h.answered ? STATES.working.color : STATES.failed.color) },
				h.answered ? _('answered') : _('no reply')),
			E('td', { 'class': 'td' }, ms(h.rtt_us)), E('td', { 'class': 'td' }, '%d / %d'.format(h.replies, h.probes))
		]));
	});
	return E('div', {}, [
		E('p', {}, _('%d of %d far hosts must answer a cycle').format(line.hosts_required, line.hosts.length)),
		E('table', { 'class': 'table' }, rows)
	]);
}

function percent(period) {
	return (period && period.percent != null) ? '%.3f %%'.format(period.percent) : _('no value');
}

// The newest periods' availability, the newest outages, the past's chart
// with its kind's choice.
function pastSection(name, line, past, choose) {
	if (!line.availability_periods)
		return E([]);
	var periods = PERIODS.map(function(p) {
		return E('span', { 'class': 'tolvind-period', 'data-period': p[0] }, [ p[1], ' ', E('b', {}, percent(line.availability_periods[p[0]])) ]);
	});
	var outages = (line.recent_outages || []).slice(0, 5);
	var rows = [ E('tr', { 'class': 'tr table-titles' }, [
		E('th', { 'class': 'th' }, _('Outage')), E('th', { 'class': 'th' }, _('Ended')), E('th', { 'class': 'th' }, _('Length')),
		E('th', { 'class': 'th' }, _('Kind')), E('th', { 'class': 'th' }, _('Done'))
	]) ];
	outages.forEach(function(o) {
		rows.push(E('tr', { 'class': 'tr tolvind-outage', 'data-kind': o.kind, 'data-ended': o.end == null ? 'no' : 'yes' }, [
			E('td', { 'class': 'td' }, date(o.start)),
			E('td', { 'class': 'td' }, o.end == null ? _('ongoing') : date(o.end) + (o.closed_at_stop ? ' ' + _('(stop)') : '')),
			E('td', { 'class': 'td' }, o.seconds < 60 ? '%d s'.format(o.seconds) : duration(o.seconds)),
			E('td', { 'class': 'td', 'style': 'color:' + (STATES[o.kind] || STATES.failed).color }, o.kind),
			E('td', { 'class': 'td' }, o.actions.length ? o.actions.join(', ') : '-')
		]));
	});
	var select = E('select', { 'class': 'cbi-input-select tolvind-kind', 'change': function(ev) { choose(name, ev.target.value); } },
		Object.keys(KINDS).map(function(k) { return E('option', { 'value': k, 'selected': k == past.kind ? '' : null }, KINDS[k].text); }));
	var said = [ _('Available over the newest monitored') ];
	periods.forEach(function(p, i) { said.push(i ? ', ' : ': ', p); });
	return E('div', { 'class': 'tolvind-past-section' }, [
		E('p', { 'class': 'tolvind-periods' }, said),
		outages.length ? E('table', { 'class': 'table tolvind-outages' }, rows) : E('p', { 'class': 'tolvind-outages' }, _('No outages kept.')),
		E('p', {}, [ _('The past: '), select ]),
		pastChart(past)
	]);
}

function card(name, line, ring, past, choose) {
	if (line.error)
		return E('div', { 'class': 'cbi-section tolvind-line', 'data-line': name, 'data-state': 'unknown' }, [
			E('h3', {}, _('Line %s').format(name)),
			E('p', { 'class': 'alert-message warning tolvind-error' }, _('Can not read this line: %s').format(line.error))
		]);
	var state = stateOf(line), w = line.window || {}, a = line.availability;
	var loss = w.probes ? '%.2f %%'.format((w.probes - w.replies) * 100 / w.probes) : _('no value');
	var rows = [
		row(_('Loss over the newest %d probes').format(w.probes || 0), loss),
		row(_('Round trip: least, mean, greatest'), [ ms(w.rtt_min_us), ' / ', ms(w.rtt_avg_us), ' / ', ms(w.rtt_max_us) ].join('')),
		row(_('Jitter, mean'), ms(w.jitter_avg_us))
	];
	if (a && a.monitored_seconds > 0)
		rows.push(row(_('Availability'), _('%.2f %% of %s since %s').format(a.available_seconds * 100 / a.monitored_seconds,
			duration(a.monitored_seconds), date(a.start_time))));
	return E('div', { 'class': 'cbi-section tolvind-line', 'data-line': name, 'data-state': state }, [
		E('h3', {}, [
			_('Line %s').format(name), ' ',
			E('span', { 'class': 'tolvind-state', 'style': 'color:#fff;border-radius:3px;padding:0 .4em;background:' +
				STATES[state].color }, STATES[state].text),
			' ', E('small', {}, (line.line && line.line.since) ? _('since %s').format(date(line.line.since)) : '')
		]),
		E('table', { 'class': 'table' }, rows),
		hostsTable(line),
		chart(ring),
		pastSection(name, line, past, choose)
	]);
}

return view.extend({
	rings: {},
	pasts: {},

	// Each line's samples after the newest already here (the whole ring
	// first), and the rows of its past from the newest one here on.
	fetch: function() {
		var after = {}, rings = this.rings, pasts = this.pasts;
		Object.keys(rings).forEach(function(name) {
			if (rings[name].times.length)
				after[name] = rings[name].newest();
		});
		return Promise.all([ callStatus(), callSamples(RING, after) ]).then(function(answers) {
			var names = Object.keys(answers[0]).filter(function(name) { return answers[0][name].availability_periods; });
			return Promise.all(names.map(function(name) {
				var past = pasts[name] || new Past();
				return callHistory(name, past.kind, past.after()).catch(function() { return null; });
			})).then(function(rows) {
				var byName = {};
				names.forEach(function(name, i) { byName[name] = rows[i]; });
				return answers.concat([ byName ]);
			});
		});
	},

	// Another kind of rows for a line's chart: asked for at once.
	choose: function(name, kind) {
		var self = this, past = this.pasts[name];
		past.kind = kind;
		past.rows = [];
		return callHistory(name, kind, 0).then(function(answer) {
			past.take(answer);
			self.draw();
		});
	},

	update: function(answers) {
		var lines = answers[0], samples = answers[1], history = answers[2] || {}, rings = this.rings, pasts = this.pasts;
		Object.keys(lines).forEach(function(name) {
			rings[name] = rings[name] || new Ring();
			rings[name].take(samples[name]);
			pasts[name] = pasts[name] || new Past();
			pasts[name].take(history[name]);
		});
		this.lines = lines;
		this.draw();
	},

	draw: function() {
		var lines = this.lines, rings = this.rings, pasts = this.pasts, choose = L.bind(this.choose, this);
		var names = Object.keys(lines).sort(function(a, b) { return a == 'main' ? -1 : b == 'main' ? 1 : a < b ? -1 : 1; });
		var cards = names.map(function(name) { return card(name, lines[name], rings[name], pasts[name], choose); });
		if (!cards.length)
			cards.push(E('p', { 'class': 'tolvind-none' }, _('No line is configured: add one under Services, Line monitor.')));
		dom.content(this.container, cards);
	},

	failed: function(err) {
		dom.content(this.container,
			E('p', { 'class': 'alert-message warning tolvind-error' }, _('Can not read the lines: %s').format(err.message || err)));
	},

	load: function() {
		return this.fetch().catch(function(err) { return err; });
	},

	render: function(answers) {
		var self = this;
		this.container = E('div', { 'id': 'tolvind-lines' });
		if (Array.isArray(answers))
			this.update(answers);
		else
			this.failed(answers);
		poll.add(function() {
			return self.fetch().then(L.bind(self.update, self), L.bind(self.failed, self));
		}, REFRESH_SECONDS);
		return E('div', {}, [
			E('h2', {}, _('Line monitor')),
			E('div', { 'class': 'cbi-map-descr' }, _('The lines tolvind watches: their state, the newest probes\' figures, availability and far hosts, and the round trips of the probes the daemon keeps (lost ones red). Refreshed every %d seconds.').format(REFRESH_SECONDS)),
			this.container
		]);
	},

	handleSaveApply: null,
	handleSave: null,
	handleReset: null
});

// Browser test of the written listening report: opens report pages as files in Debian's
// chromium (headless), refuses every request but the page itself, and checks that the page
// draws from its embedded data alone: no console or page error, no request, Chart.js
// present and every chart drawn, markup-like titles shown as typed without a dialog, and
// the empty-state texts of a report from an empty store, and the singular of every count of
// one in a report of a single play.
//
//   node tests/browser/report_page.mjs <full.html> <empty.html> <single.html>
// The browser comes from $CHROMIUM (/usr/bin/chromium). Exits 1 with the faults on stderr.
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { WAIT_MS } from './deadline.mjs';

const [fullPath, emptyPath, singlePath] = process.argv.slice(2);
if (!fullPath || !emptyPath || !singlePath) {
	console.error('usage: report_page.mjs <full.html> <empty.html> <single.html>');
	process.exit(2);
}
const browserPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
const faults = [];

async function openReport(browser, path, options = {}) {
	const url = pathToFileURL(path).href;
	const context = await browser.newContext(options);
	const page = await context.newPage();
	const seen = { requests: [], errors: [], dialogs: [] };
	await context.route('**/*', (route) => {
		if (route.request().url() === url) return route.continue();
		seen.requests.push(route.request().url());
		return route.abort();
	});
	page.on('console', (m) => {
		if (m.type() === 'error') seen.errors.push(`console: ${m.text()}`);
	});
	page.on('pageerror', (e) => seen.errors.push(`page: ${e.message}`));
	page.on('dialog', (d) => {
		seen.dialogs.push(d.message());
		d.dismiss().catch(() => {});
	});
	await page.goto(url, { waitUntil: 'load' });
	// Chart.js animates its first drawing: the pixels are read once every chart stands still.
	// (Without Chart.js there is nothing to wait for; the checks report its absence.)
	await page.waitForFunction(
		() => typeof Chart === 'undefined' || Object.values(Chart.instances).every((chart) => !Chart.animator.running(chart)),
		null,
		{ timeout: WAIT_MS }
	);
	return { page, context, seen };
}

// The boxes outside the ranked tables that show names from the data, as the page stands:
// those whose content reaches past their own edge.
const NAME_BOXES = ['#twin .twin', '#recs-list li', '#season-cards .season', '#clusters .chip'];
function overflowingBoxes(page) {
	return page.evaluate(
		(selectors) =>
			selectors.flatMap((sel) =>
				[...document.querySelectorAll(sel)].filter((el) => el.scrollWidth > el.clientWidth + 1).map((el) => `${sel} ${el.scrollWidth} > ${el.clientWidth}`)
			),
		NAME_BOXES
	);
}

// The contrast ratio of two colours given as "rgb(r, g, b)" or "#rrggbb".
function contrast(a, b) {
	const channels = (c) => (c.startsWith('#') ? [1, 3, 5].map((i) => parseInt(c.slice(i, i + 2), 16)) : c.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number));
	const luminance = (c) => {
		const [r, g, bl] = channels(c).map((v) => {
			const x = v / 255;
			return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
		});
		return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
	};
	const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
	return (hi + 0.05) / (lo + 0.05);
}

function check(label, ok, detail = '') {
	if (!ok) faults.push(`${label}${detail ? `: ${detail}` : ''}`);
}

function checkQuiet(name, seen) {
	check(`${name}: no request`, seen.requests.length === 0, seen.requests.join(', '));
	check(`${name}: no error`, seen.errors.length === 0, seen.errors.join(' | '));
	check(`${name}: no dialog`, seen.dialogs.length === 0, seen.dialogs.join(' | '));
}

const CHARTS = ['chart-timeline', 'chart-genre', 'chart-decades', 'chart-months', 'chart-discovery', 'chart-bpm', 'chart-scatter', 'chart-mood', 'chart-quality'];

const browser = await chromium.launch({ executablePath: browserPath, headless: true, args: ['--no-sandbox'] });
try {
	{
		// in a browser set to English: the page is German all the same
		const { page, context, seen } = await openReport(browser, fullPath, { locale: 'en-US' });
		checkQuiet('full report', seen);
		const state = await page.evaluate((ids) => {
			const drawn = (id) => {
				const canvas = document.getElementById(id);
				if (!canvas || typeof Chart === 'undefined' || !Chart.getChart(canvas)) return false;
				const { width, height } = canvas;
				const pixels = canvas.getContext('2d').getImageData(0, 0, width, height).data;
				for (let i = 3; i < pixels.length; i += 4) if (pixels[i] !== 0) return true;
				return false;
			};
			const rows = [...document.querySelectorAll('#top-tracks tbody tr')].map((tr) => tr.innerText.replace(/\s+/g, ' ').trim());
			return {
				chart: typeof Chart,
				undrawn: ids.filter((id) => !drawn(id)),
				// what a screen reader is told of each chart: its role and its name
				alts: Object.fromEntries(ids.map((id) => {
					const canvas = document.getElementById(id);
					return [id, `${canvas.getAttribute('role')}|${canvas.getAttribute('aria-label') ?? ''}`];
				})),
				rows,
				injected: document.querySelectorAll('#top-tracks b, #top-tracks script, #story b').length,
				toc: document.querySelectorAll('nav.toc a').length,
				sections: document.querySelectorAll('section').length,
				peak: [...document.querySelectorAll('.stat')].map((s) => s.innerText).find((t) => t.includes('Deine Peak-Stunde')),
				cards: [...document.querySelectorAll('.stat')].map((s) => s.innerText.replace(/\s+/g, ' ').trim()),
				longest: [...document.querySelectorAll('.stat')].map((s) => s.innerText).find((t) => t.includes('Längste Session')),
				biggestDay: document.getElementById('biggest-day')?.innerText ?? '',
				title: document.title,
				months: ['chart-months', 'chart-discovery'].map((id) => {
					const chart = Chart.getChart(document.getElementById(id));
					return chart ? chart.data.labels.map((label, i) => `${label}=${chart.data.datasets[0].data[i]}`).join(' ') : '';
				}),
				// "1,000" would read as one to a German reader
				axisNumbers: ['chart-months', 'chart-bpm', 'chart-scatter'].flatMap((id) =>
					Chart.getChart(document.getElementById(id)).scales.y.ticks.filter((t) => t.value >= 1000).map((t) => t.label)
				),
				shares: [...document.querySelectorAll('#moods .share')].map((e) => e.innerText),
				pills: [...document.querySelectorAll('#dna-pills .pill')].map((e) => e.innerText.replace(/\s+/g, ' ').trim()),
				heroMeta: document.querySelector('.hero .meta')?.innerText ?? '',
				artistRow: document.querySelector('#top-artists tbody tr')?.innerText.replace(/\s+/g, ' ').trim() ?? '',
				completion: ['completion-top', 'completion-bottom'].map((id) => [...document.querySelectorAll(`#${id} td.value`)].slice(0, 2).map((e) => e.innerText)),
				ring: document.querySelectorAll('#chroma-ring path').length,
				ringSaid: `${document.getElementById('chroma-ring').getAttribute('role')}|${document.getElementById('chroma-ring').getAttribute('aria-label') ?? ''}`,
				heatSaid: [...document.querySelectorAll('#heatmap-grid .cell')].slice(0, 2).map((c) => `${c.getAttribute('role')}|${c.getAttribute('aria-label') ?? ''}`),
				heat: document.querySelectorAll('#heatmap-grid .cell').length,
				// what a screen reader says for the symbols of the recent plays and the ratings
				symbols: [...document.querySelectorAll('#recent-table td.value')].slice(0, 3).concat([document.querySelector('#gems-table td.value')])
					.map((td) => { const s = td.querySelector('[role="img"]'); return s ? `${s.textContent}=${s.getAttribute('aria-label')}` : td.textContent; }),
				heads: ['top-artists', 'top-tracks', 'completion-top', 'gems-table', 'recent-table'].map((id) =>
					[...document.querySelectorAll(`#${id} table thead th`)].map((th) => `${th.scope}:${th.textContent}`).join(' ')),
				headsShown: [...document.querySelectorAll('table.rank thead')].filter((h) => h.getBoundingClientRect().height > 1).length,
				// the header row leaves the columns as the rows set them: rank and value narrow, the name the rest
				columns: ['td.rank-no', 'td.name', 'td.value'].map((sel) => Math.round(document.querySelector(`#top-tracks ${sel}`).getBoundingClientRect().width)),
				// an unbroken long name neither widens the page nor hides its row's rank
				// where on the row the artist and the title stand, left to right
				rtlRow: (() => {
					const cell = document.querySelectorAll('#top-tracks tbody tr')[5]?.querySelector('td.name');
					const at = (text) => {
						const walk = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
						for (let node = walk.nextNode(); node; node = walk.nextNode()) {
							const i = node.data.indexOf(text);
							if (i < 0) continue;
							const range = document.createRange();
							range.setStart(node, i);
							range.setEnd(node, i + text.length);
							return range.getBoundingClientRect().left;
						}
						return NaN;
					};
					return cell ? { artist: at('להקה'), title: at('1999') } : null;
				})(),
				sideways: document.scrollingElement.scrollWidth - innerWidth,
				longRow: (() => {
					const tr = document.querySelectorAll('#top-tracks tbody tr')[4];
					const name = tr?.querySelector('td.name');
					const rank = tr?.querySelector('td.rank-no')?.getBoundingClientRect();
					return { cut: name ? name.scrollWidth > name.clientWidth : false, rankShown: !!rank && rank.left >= 0 && rank.width > 0, title: name?.title ?? '' };
				})()
			};
		}, CHARTS);
		check('Chart is defined', state.chart === 'function', state.chart);
		check('every chart drawn', state.undrawn.length === 0, state.undrawn.join(', '));
		for (const [id, figures] of [
			['chart-quality', ['Lossless: 600.000', '< 192 kbps: 100.000']],
			['chart-months', ['Plays — 2023-01: 8.090', 'Unterschiedliche Tracks — ', '2023-07: 0']],
			['chart-decades', ['Plays — ']],
			['chart-timeline', ['Minuten — 2023-03-03: ']],
			['chart-scatter', ['Artist · Punkt 0 (BPM 70, 800 Hz)']],
			['chart-mood', ['energetisch: 9.000', 'dreamy: 2.000']],
			...CHARTS.map((id) => [id, []])
		]) {
			const [role, label] = (state.alts[id] ?? '|').split(/\|(.*)/s);
			check(`a screen reader reads ${id} as an image named by its figures`, role === 'img' && label !== '' && figures.every((f) => label.includes(f)), `${role} ${label.slice(0, 200)}`);
		}
		for (const [i, typed] of ['<script>alert(1)</script>', '</SCRIPT><b>x', '<!--<script>'].entries())
			check(`Top 50 Tracks row ${i + 1} shows ${typed}`, (state.rows[i] ?? '').includes(`Artist ${i} · ${typed}`), state.rows[i]);
		check('a missing title and artist show as —', (state.rows[3] ?? '').includes('— · —'), state.rows[3]);
		check('no markup from the data', state.injected === 0, String(state.injected));
		check('50 top tracks', state.rows.length === 50, String(state.rows.length));
		check('22 contents links', state.toc === 22, String(state.toc));
		check('23 sections', state.sections === 23, String(state.sections));
		check('peak hour 07:00', (state.peak ?? '').includes('07:00'), state.peak);
		// 640,000 completed plays of 1,000,000 plays over 95,000 distinct tracks: the part stands under its whole
		// every count of a large collection grouped as German writes it, not only those of the big cards
		for (const expected of [
			'1.000.000 Plays davon 640.000 komplett gehört',
			'95.000 Verschiedene Tracks 100.000 Tracks in Bibliothek',
			'81.234/100.000 Audio-Analysen Grundlage für Sound-DNA'
		])
			check(`a card reads "${expected}"`, state.cards.includes(expected), state.cards.join(' | '));
		check('minutes just short of an hour round up to it', (state.longest ?? '').includes('2h 0m') && state.biggestDay.includes(' mit 9h 0m ('), `${state.longest} | ${state.biggestDay}`);
		// the record lists its months newest first and has none for July; nothing was played
		// from January to the report's own month, March 2024, and the chart says so
		const monthsShown = [...Array.from({ length: 12 }, (_, m) => `2023-${String(m + 1).padStart(2, '0')}`), '2024-01', '2024-02', '2024-03'];
		for (const [i, series] of state.months.entries()) {
			const labels = series.split(' ').map((entry) => entry.split('=')[0]);
			const inOrder = JSON.stringify(labels) === JSON.stringify(monthsShown);
			const quiet = ['2023-07=0', '2024-01=0', '2024-02=0', '2024-03=0'].every((m) => series.split(' ').includes(m));
			check(`${CHARTS[3 + i]} runs from the oldest month to the report's month, a month without plays at 0`, inOrder && quiet, series);
		}
		check('title', state.title === 'Mavelin Report — 2024-03-01', state.title);
		check('axis numbers in German digit grouping', state.axisNumbers.length > 0 && state.axisNumbers.every((l) => /^\d{1,3}(\.\d{3})+$/.test(l)), state.axisNumbers.join(' '));
		// decimals with a comma, thousands with a point, as the German page writes its counts
		check('the total time reads 2.876 h', (state.cards[0] ?? '').startsWith('2.876 h '), state.cards[0]);
		check('a mood share reads 12,5%', state.shares.length === 8 && state.shares.every((t) => t === '12,5%'), state.shares.join(' '));
		// 99.6 % of the plays is not all of them, 0.3 % not none
		check('a completion rate short of all or above none reads 99% and 1%', JSON.stringify(state.completion) === JSON.stringify([['100%', '99%'], ['1%', '11%']]), JSON.stringify(state.completion));
		check('the time card counts the days grouped', (state.cards[0] ?? '').endsWith('seit 1.762 Tagen'), state.cards[0]);
		check('the analysed pill groups its counts', state.pills.includes('🧪 Analysiert 81.234 Tracks 18.766 ohne Analyse'), state.pills.join(' | '));
		check('the hero groups its counts as the cards do', state.heroMeta.endsWith('· 100.000 Tracks in der Bibliothek · 81.234 davon akustisch analysiert'), state.heroMeta);
		check('a top artist\'s plays are grouped', state.artistRow === '1 Artist 0 40 Tracks 9.000×', state.artistRow);
		check('chroma ring of 12 segments', state.ring === 12, String(state.ring));
		check('each ranked table names its columns for a screen reader, unseen', JSON.stringify(state.heads) === JSON.stringify([
			'col:Platz col:Artist col:Plays', 'col:Platz col:Track col:Plays', 'col:Platz col:Track col:Durchhör-Quote',
			'col:Platz col:Track col:Bewertung', 'col:Platz col:Track col:Status']) && state.headsShown === 0, `${JSON.stringify(state.heads)} ${state.headsShown} shown`);
		check('a ranked table\'s rank and value columns stay narrow', state.columns[0] <= 40 && state.columns[2] >= 90 && state.columns[2] <= 120 && state.columns[1] > 600, state.columns.join(' '));
		check('a play\'s state and a rating are said in words', JSON.stringify(state.symbols) === JSON.stringify(['✅=komplett gehört', '⏭=übersprungen', '▶=angespielt', '⭐⭐⭐⭐=4 Sterne']), JSON.stringify(state.symbols));
		check('heatmap of 7 × 24 cells', state.heat === 168, String(state.heat));
		// chroma 0.04 + 0.01 × (i × 5 mod 12), summing to 1.14: C# (0.09) is 7.9 % of it, A (0.13) 11.4 %
		check('a screen reader hears each pitch\'s share and the dominant key', state.ringSaid.startsWith('img|Tonarten-Verteilung — C: 3,5%, C#: 7,9%') && state.ringSaid.includes(', A: 11,4%') && state.ringSaid.endsWith(' · Dominant: A'), state.ringSaid);
		check('a screen reader hears each heatmap cell\'s count', JSON.stringify(state.heatSaid) === JSON.stringify(['img|Mo 0:00 — 0 Plays', 'img|Mo 1:00 — 13 Plays']), JSON.stringify(state.heatSaid));
		check('a right-to-left artist stands before its title, as on every other row', !!state.rtlRow && state.rtlRow.artist < state.rtlRow.title, JSON.stringify(state.rtlRow));
		check('no sideways scrolling with a long name', state.sideways <= 0, `${state.sideways} px`);
		// The season cards' texts against their gradients: at least 4.5:1 on the colour they
		// start from, where the text stands, and 3:1 on the colour they end in.
		const seasons = await page.evaluate(() =>
			[...document.querySelectorAll('#season-cards .season')].map((card) => ({
				stops: getComputedStyle(card).backgroundImage.match(/rgba?\([^)]*\)/g) ?? [],
				texts: [...card.querySelectorAll('div')].map((el) => getComputedStyle(el).color)
			}))
		);
		check('two season cards', seasons.length === 2, String(seasons.length));
		for (const { stops, texts } of seasons) {
			const weak = texts.filter((c) => stops.length < 2 || contrast(c, stops[0]) < 4.5 || contrast(c, stops[stops.length - 1]) < 3);
			check('a season card\'s text stands out from its gradient', weak.length === 0, `${weak.join(' ')} on ${stops.join(' → ')}`);
		}
		const spilled = await overflowingBoxes(page);
		check('a long name in the twin, a recommendation, a season card or a cluster stays inside its box', spilled.length === 0, spilled.join(', '));
		check('a long name is cut in its cell, its rank shown and the whole name on hover', state.longRow.cut && state.longRow.rankShown && state.longRow.title.includes('Ein_ausserordentlich_langer_Dateiname_xxx'), JSON.stringify(state.longRow));
		await context.close();
	}
	{
		// Printed (or saved as PDF), the dark page keeps its backgrounds: without them its light
		// text and the gradient heading would not show on paper.
		const { page, context, seen } = await openReport(browser, fullPath);
		await page.emulateMedia({ media: 'print' });
		const kept = await page.evaluate(() =>
			['body', '.hero h1', '.stat', 'table.rank'].map((sel) => {
				const style = getComputedStyle(document.querySelector(sel));
				return `${sel}=${style.printColorAdjust || style.webkitPrintColorAdjust}`;
			})
		);
		checkQuiet('printed report', seen);
		check('a printed report keeps its colours', kept.every((k) => k.endsWith('=exact')), kept.join(', '));
		await context.close();
	}
	{
		// On a phone the page keeps to the screen's width: the heatmap's 24 hours fit in its panel.
		const { page, context, seen } = await openReport(browser, fullPath, { viewport: { width: 375, height: 800 } });
		checkQuiet('report on a phone', seen);
		const narrow = await page.evaluate(() => {
			const panel = document.getElementById('heatmap').getBoundingClientRect();
			const cells = [...document.querySelectorAll('#heatmap-grid > div')];
			return {
				sideways: document.scrollingElement.scrollWidth - innerWidth,
				outside: cells.filter((c) => c.getBoundingClientRect().right > panel.right).length
			};
		});
		check('no sideways scrolling on a phone', narrow.sideways <= 0, `${narrow.sideways} px`);
		check('the heatmap fits its panel on a phone', narrow.outside === 0, `${narrow.outside} cells outside`);
		const spilled = await overflowingBoxes(page);
		check('on a phone a long name stays inside its box', spilled.length === 0, spilled.join(', '));
		await context.close();
	}
	{
		const { page, context, seen } = await openReport(browser, emptyPath);
		checkQuiet('empty report', seen);
		const text = await page.evaluate(() => document.body.innerText);
		const peak = await page.evaluate(() =>
			[...document.querySelectorAll('.stat')].map((s) => s.innerText.replace(/\s+/g, ' ').trim()).find((t) => t.includes('Deine Peak-Stunde'))
		);
		check('no peak hour nor weekday before the first play', peak === '— Deine Peak-Stunde', peak);
		for (const expected of [
			'Hör mehr Musik, damit wir dir eine Geschichte erzählen können.',
			'Noch keine Tracks analysiert. Starte im Player unter „Analyse" die Audio-Analyse.',
			'Analysiere zuerst Audio-Features',
			'Lass zuerst die Feature-Extraktion laufen — Mood-Labels werden dabei automatisch vergeben.',
			'Bewerte ein paar Tracks mit 4-5 Sternen, damit wir welche finden können',
			'Noch nicht genug Skip-Daten',
			'Analysiere erst die Audio-Features',
			'Noch nicht genug Daten für Saison-Vergleich',
			'Noch keine Empfehlungen — hör ein paar Tracks erst'
		])
			check(`empty state "${expected}"`, text.includes(expected));
		await context.close();
	}
	{
		// One play: each count of one takes its noun's singular.
		const { page, context, seen } = await openReport(browser, singlePath);
		checkQuiet('report of one play', seen);
		const shown = await page.evaluate(() => {
			const flat = (el) => (el ? el.innerText.replace(/\s+/g, ' ').trim() : '');
			return {
				cards: [...document.querySelectorAll('.stat')].map(flat),
				pills: [...document.querySelectorAll('#dna-pills .pill')].map(flat),
				artist: flat(document.querySelector('#top-artists tbody tr')),
				gem: flat(document.querySelector('#gems-table tbody tr')),
				biggestDay: flat(document.getElementById('biggest-day')),
				meta: flat(document.querySelector('.hero .meta')),
				cell: [...document.querySelectorAll('#heatmap-grid .cell')].map((c) => c.title).find((t) => !t.endsWith(' 0 Plays')) ?? ''
			};
		});
		const card = (label) => shown.cards.find((c) => c.includes(label)) ?? '';
		for (const [label, expected] of [
			['Gesamtzeit', 'seit 1 Tag'],
			['Verschiedene Tracks', '1 Track in Bibliothek'],
			['Artists', '1 Album'],
			['Längste Hör-Streak', 'aktuell 1 Tag']
		])
			check(`card ${label} reads "${expected}"`, card(label).endsWith(expected), card(label));
		const analysed = shown.pills.find((p) => p.includes('Analysiert')) ?? '';
		check('the analysed pill reads "1 Track"', analysed.includes('1 Track vollständig'), analysed);
		check('the top artist reads "1 Track"', shown.artist.includes('1 Track') && !shown.artist.includes('1 Tracks'), shown.artist);
		check('the hidden gem reads "1 Play"', shown.gem.includes('1 Play') && !shown.gem.includes('1 Plays'), shown.gem);
		check('the hero reads "1 Track in der Bibliothek"', shown.meta.endsWith('· 1 Track in der Bibliothek · 1 davon akustisch analysiert'), shown.meta);
		check('the biggest day reads "(1 Play)."', shown.biggestDay.endsWith('(1 Play).'), shown.biggestDay);
		// the play of 59.76 minutes rounds to a whole hour in each form
		check('the total time shows 1,0 h', card('Gesamtzeit').startsWith('1,0 h '), card('Gesamtzeit'));
		check('the energy pill reads 0,20', shown.pills.some((p) => p.includes('⚡ Energie ausgewogen 0,20')), shown.pills.join(' | '));
		check('the longest session shows 1h 0m', card('Längste Session').startsWith('1h 0m '), card('Längste Session'));
		check('the biggest day shows 1h 0m', shown.biggestDay.includes(' mit 1h 0m ('), shown.biggestDay);
		check('the heatmap cell reads "1 Play"', shown.cell === 'Do 19:00 — 1 Play', shown.cell);
		// a count's axis runs in whole steps, also up to a single play (not 0.1, 0.2, … Plays)
		const fractional = await page.evaluate((ids) =>
			ids.map((id) => {
				const chart = Chart.getChart(document.getElementById(id));
				const ticks = chart ? chart.scales.y.ticks : [];
				return ticks.length && ticks.every((t) => Number.isInteger(t.value)) ? '' : `${id}: ${ticks.map((t) => t.label).join(' ') || 'no axis'}`;
			}).filter(Boolean),
			['chart-decades', 'chart-months', 'chart-discovery', 'chart-bpm']
		);
		check('count axes in whole steps', fractional.length === 0, fractional.join(' | '));
		await context.close();
	}
} finally {
	await browser.close();
}

if (faults.length) {
	for (const f of faults) console.error(`report page: ${f}`);
	process.exit(1);
}
console.log('report page: ok');

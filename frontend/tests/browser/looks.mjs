// The look of every main view in three themes and two densities: each view (the player with
// the playlist, every docked panel, the rule editor and the in-app picker) is shown in each
// combination and photographed, and the step fails on any visible control that still wears
// the browser's own default background (a light grey button inside a dark theme). It also
// holds a few rules per theme and density against the elements the views really render, and
// the window's drag strip, which must catch the mouse while a modal dialog is open.
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { WAIT_MS } from './deadline.mjs';

const THEMES = ['tunecrest', 'matrix', 'aqua'];
const DENSITIES = ['compact', 'comfy'];

// [id, tab label, the panel's element]
export const PANELS = [
	['queue', 'Queue', '.queue-panel'],
	['library', 'Bibliothek', '.library-panel'],
	['lyrics', 'Songtexte', '.lyrics-panel'],
	['statistics', 'Statistik', '.stats-panel'],
	['radio', 'Radio', '.radio-panel'],
	['for-you', 'Für Dich', '.for-you-panel'],
	['database', 'DB', '.db-panel'],
	['settings', 'Einstellungen', '.settings-panel']
];

// What the theme and density rules must give the player's own elements.
const THEME_RULES = [
	['tunecrest', '.player-window .title-bar', (s) => s.backgroundColor === 'rgb(26, 26, 29)', 'flat --chrome-2 title bar'],
	['aqua', '.player-window .title-bar', (s) => s.backgroundImage.includes('rgb(58, 140, 232)'), 'blue title-bar gradient under its gloss'],
	['aqua', '.player-window .transport button', (s) => s.backgroundImage.includes('rgb(207, 224, 242)'), 'glossy button fill'],
	['matrix', '.player-window .title-bar', (s) => s.borderBottomColor === 'rgb(57, 255, 122)', 'accent line under the title bar'],
	['tunecrest', '.player-window .transport button.play', (s) => s.backgroundColor === 'rgb(200, 247, 81)', 'accent play button']
];
const DENSITY_RULES = [
	['compact', '.player-window .transport button.play', (b) => b.width === 40 && b.height === 28],
	['comfy', '.player-window .transport button.play', (b) => b.width === 54 && b.height === 36],
	['compact', '.player-window .transport button.mode', (b) => b.width === 26 && b.height === 22],
	['comfy', '.player-window .transport button.mode', (b) => b.width === 36 && b.height === 30],
	['compact', '.player-window .viz-slot', (b) => b.width === 56 && b.height === 56]
];

/** The browser's own look of each kind of control, in a light and a dark page. */
function userAgentLooks() {
	const looks = {};
	for (const scheme of ['light', 'dark']) {
		const frame = document.createElement('iframe');
		document.body.appendChild(frame);
		const doc = frame.contentDocument;
		doc.open();
		doc.write(`<!doctype html><meta name="color-scheme" content="${scheme}"><button>x</button><input><select><option>x</option></select><textarea></textarea>`);
		doc.close();
		for (const [kind, el] of [['button', doc.querySelector('button')], ['input', doc.querySelector('input')], ['select', doc.querySelector('select')], ['textarea', doc.querySelector('textarea')]]) {
			const s = frame.contentWindow.getComputedStyle(el);
			(looks[kind] ??= []).push(s.backgroundColor);
		}
		frame.remove();
	}
	return looks;
}

/** Every visible control that shows the browser's default background or a bevelled border. */
function defaultLookingControls(looks) {
	const FIELD_LESS = new Set(['range', 'checkbox', 'radio', 'color', 'file', 'hidden']);
	const found = [];
	for (const el of document.querySelectorAll('button, input, select, textarea')) {
		if (el.tagName === 'INPUT' && FIELD_LESS.has(el.type)) continue;
		const box = el.getBoundingClientRect();
		if (box.width === 0 || box.height === 0 || !el.checkVisibility({ opacityProperty: true, visibilityProperty: true })) continue;
		const s = getComputedStyle(el);
		const kind = el.tagName.toLowerCase();
		const plain = s.backgroundImage === 'none' && looks[kind].includes(s.backgroundColor);
		const bevel = /outset|inset/.test(s.borderTopStyle);
		if (!plain && !bevel) continue;
		const name = (el.getAttribute('aria-label') || el.textContent || el.getAttribute('placeholder') || el.type || '').trim().slice(0, 40);
		const where = el.closest('[class]')?.className.toString().split(' ')[0] ?? '';
		found.push(`${kind} "${name}" in .${where}: background ${s.backgroundColor}, border ${s.borderTopStyle}`);
	}
	return found;
}

async function setLook(page, theme, density) {
	await page.evaluate(
		([t, d]) => {
			document.documentElement.dataset.theme = t;
			document.documentElement.dataset.density = d;
		},
		[theme, density]
	);
	// one frame for the new styles, and the fonts they name
	await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(document.fonts.ready))));
}

/**
 * Shows each view in each look, photographs it under outDir/looks/ and collects its faults.
 * watchPage collects the page's console errors into errors, as every step of the test does,
 * less the refusals expectedRefusals lists.
 */
export async function checkLooks({ browser, url, watchPage, expectedRefusals, errors, outDir }) {
	// The picker opens on the test home's music folder, which no step made: its listing is refused.
	expectedRefusals.push((cmd, body) => cmd === 'list_directory' && typeof body?.path === 'string' && !existsSync(body.path));
	const page = await browser.newPage({ viewport: { width: 1000, height: 1000 } });
	await watchPage(page, errors);
	// The radio panel's online search asks the directory only on a search; answered here anyway.
	await page.route('**/ipc/search_radio_stations', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: '[]' }));
	const shots = join(outDir, 'looks');
	mkdirSync(shots, { recursive: true });
	const faults = [];
	// each default-looking control once, with the looks it showed in
	const controls = new Map();
	try {
		await page.goto(url, { waitUntil: 'load' });
		await page.locator('.playlist-view').waitFor({ timeout: WAIT_MS });
		await page.waitForLoadState('networkidle');
		const looks = await page.evaluate(userAgentLooks);

		const photograph = async (view) => {
			for (const theme of THEMES) {
				for (const density of DENSITIES) {
					await setLook(page, theme, density);
					await page.screenshot({ path: join(shots, `${view}-${theme}-${density}.png`) });
					for (const f of await page.evaluate(defaultLookingControls, looks)) {
						const key = `${view}: ${f}`;
						if (!controls.has(key)) controls.set(key, []);
						controls.get(key).push(`${theme}/${density}`);
					}
				}
			}
		};

		// The player and the playlist, with the rules that name their elements.
		await photograph('player');
		for (const [theme, selector, holds, what] of THEME_RULES) {
			await setLook(page, theme, 'regular');
			const style = await page.locator(selector).first().evaluate((el) => {
				const s = getComputedStyle(el);
				return { backgroundColor: s.backgroundColor, backgroundImage: s.backgroundImage, borderBottomColor: s.borderBottomColor };
			});
			if (!holds(style)) faults.push(`${theme}: ${selector} has no ${what}: ${JSON.stringify(style)}`);
		}
		for (const [density, selector, holds] of DENSITY_RULES) {
			await setLook(page, 'tunecrest', density);
			const box = await page.locator(selector).first().boundingBox();
			if (!box || !holds({ width: Math.round(box.width), height: Math.round(box.height) })) faults.push(`${density}: ${selector} is ${JSON.stringify(box)}`);
		}
		const rowPadding = {};
		for (const density of DENSITIES) {
			await setLook(page, 'tunecrest', density);
			rowPadding[density] = await page.locator('.playlist-view .row').first().evaluate((el) => getComputedStyle(el).padding);
		}
		if (rowPadding.compact !== '2px 6px' || rowPadding.comfy !== '6px 8px') faults.push(`playlist rows padded ${JSON.stringify(rowPadding)}`);

		// The drag strip lets clicks through, and catches them while a modal is open.
		await setLook(page, 'tunecrest', 'regular');
		const atTop = () => page.evaluate(() => {
			const el = document.elementFromPoint(innerWidth / 2, 12);
			return { strip: el?.classList.contains('win-drag-strip') ?? false, cursor: el ? getComputedStyle(el).cursor : '' };
		});
		if ((await atTop()).strip) faults.push('the drag strip catches the mouse with no dialog open');
		await page.locator('.player-window .title-bar').getByRole('button', { name: 'Themes' }).click();
		await page.locator('[aria-modal="true"]').first().waitFor({ timeout: WAIT_MS });
		const withModal = await atTop();
		if (!withModal.strip || withModal.cursor !== 'grab') faults.push(`with a dialog open the top of the window is not the drag strip: ${JSON.stringify(withModal)}`);
		await page.keyboard.press('Escape');
		await page.locator('[aria-modal="true"]').waitFor({ state: 'detached', timeout: WAIT_MS });

		// Each docked panel (the radio panel also with its online search).
		const tabs = page.locator('.tab-bar');
		for (const [id, label, selector] of PANELS) {
			await tabs.getByRole('button', { name: label, exact: true }).click();
			const panel = page.locator(selector).first();
			await panel.waitFor({ timeout: WAIT_MS });
			await page.waitForLoadState('networkidle');
			await photograph(id);
			if (id === 'radio') {
				await panel.getByRole('button', { name: 'Online-Suche' }).click();
				await photograph('radio-search');
				await panel.getByRole('button', { name: 'Meine Stationen' }).click();
			}
			if (id === 'library') {
				// The in-app folder picker with its "Abbrechen".
				await panel.getByRole('button', { name: 'Ordner hinzufügen' }).first().click();
				const picker = page.locator('.picker-card');
				await picker.waitFor({ timeout: WAIT_MS });
				await photograph('picker');
				await picker.getByRole('button', { name: 'Abbrechen' }).first().click();
				await picker.waitFor({ state: 'detached', timeout: WAIT_MS });
			}
		}
		await tabs.getByRole('button', { name: PANELS.at(-1)[1], exact: true }).click();

		// The smart-playlist rule editor.
		await page.locator('.playlist-view').getByRole('button', { name: 'Regeln' }).click();
		const rules = page.getByTestId('smart-playlist-editor');
		await rules.waitFor({ timeout: WAIT_MS });
		await photograph('rules');
		await page.keyboard.press('Escape');
		await rules.waitFor({ state: 'detached', timeout: WAIT_MS });
	} finally {
		await page.close();
	}
	for (const [key, where] of controls) faults.push(`${key} (${where.join(', ')})`);
	if (errors.length) throw new Error(`errors while showing the views in each look:\n  ${errors.join('\n  ')}`);
	if (faults.length) throw new Error(`views not in their theme:\n  ${faults.join('\n  ')}`);
	console.log(`browser test: ${PANELS.length + 4} views in ${THEMES.length} themes and ${DENSITIES.length} densities; screenshots under ${shots}`);
}

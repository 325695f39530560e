// Browser step of taking things out by keyboard where the focus would go with them. Each time
// the focus has to land on the entry now in the removed one's place, else on the one before,
// else on the control the view has for that, never on the page, where the next Tab starts
// again from the top; and a remove button that reads like its neighbours tells a screen reader
// which item it takes out.
//
// Called from run.mjs's main() with the running program's address and its helpers.
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { toneWav } from '../../src/lib/shared/testing/wav.js';
import { WAIT_MS } from './deadline.mjs';
import { openSettingsAt } from './settings_page.mjs';

/** What has the focus, for a failure's message. */
const focusedText = (page) => page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120) ?? 'nothing');
// Asked of what stands there now, without waiting: the expected control is picked from the
// list as it was a moment ago, and one that went meanwhile (the list still held the deleted
// entry) would hold the probe for the whole default wait instead of letting `until` ask again.
const hasFocus = async (locator) =>
	(await locator.count()) === 1 && (await locator.evaluate((el) => el === document.activeElement, undefined, { timeout: 1000 }).catch(() => false));

/** Throws unless a screen reader gets `text` as the description of `control` (what its "Entfernen" takes out). */
async function expectDescribed(control, text) {
	const said = await control.evaluate((el) =>
		(el.getAttribute('aria-describedby') ?? '').split(/\s+/).filter(Boolean).map((id) => document.getElementById(id)?.textContent?.trim() ?? '').join(' ')
	);
	if (said !== text) throw new Error(`a button reads its item as "${said}", not "${text}"`);
}

/** Presses Enter on `control`, answers a question it asks with `answer`, and waits until `expected()` has the focus. */
async function enterAndExpect(page, until, what, control, expected, answer = null) {
	await control.focus();
	await page.keyboard.press('Enter');
	if (answer !== null) {
		const ask = page.getByRole('alertdialog');
		await until('the question focused', async () => ({ ok: await ask.evaluate((d) => d.contains(document.activeElement)).catch(() => false) }));
		await page.keyboard.press(answer ? 'Enter' : 'Escape');
		await ask.waitFor({ state: 'detached', timeout: WAIT_MS });
	}
	await until(what, async () => ({ ok: await hasFocus(await expected()), focus: await focusedText(page) }));
}

/** Answers `command` on `page` from `answer(body)` instead of the program. */
const answerHere = (page, command, answer) =>
	page.route(`**/ipc/${command}`, (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer(JSON.parse(r.request().postData() ?? 'null')) ?? null) }));

/** Three queue entries taken out: the last (to the one before), one in place, then "Leeren". */
async function checkQueue({ until, openQueue }) {
	const entries = ['Eins', 'Zwei', 'Drei'].map((title) => ({ path: `/fokus/${title}.flac`, title, artist: 'Fokus', album: null, duration: 60 }));
	const { page, panel } = await openQueue(entries);
	const rows = panel.locator('[role="row"]');
	await until('three queue entries', async () => ({ ok: (await rows.count()) === 3 }));
	const remove = (pos) => panel.locator(`[role="row"][data-pos="${pos}"]`).getByRole('button', { name: 'Aus Queue entfernen' });
	await enterAndExpect(page, until, 'the focus on the entry before the last one taken out', remove(2), () => remove(1));
	// The first: the focus goes to the entry moved into its place.
	await enterAndExpect(page, until, 'the focus on the entry moved into the place', remove(0), () => remove(0));
	const left = ((await rows.first().textContent()) ?? '').trim();
	if (!/^1\s*Zwei/.test(left)) throw new Error(`the queue left: ${left}`);
	await enterAndExpect(page, until, 'the focus on "Leeren" with the queue empty', remove(0), () => panel.getByRole('button', { name: 'Leeren' }));
	await panel.getByText('Queue ist leer.', { exact: false }).waitFor({ timeout: WAIT_MS });
	await page.evaluate(() => localStorage.removeItem('mavelin_queue'));
	await page.close();
}

/**
 * On a phone: the last of three entries moved up twice by keyboard goes to the top, the focus
 * with it (on its row once the button is off there); then the entries taken out from the top,
 * the focus on the entry moved into the place, and at last on the note that the queue is
 * empty ("Leeren" is disabled there).
 */
async function checkQueuePhone({ browser, url, watchPage, until, errors, userAgent }) {
	const phone = await browser.newContext({ userAgent, viewport: { width: 412, height: 860 }, hasTouch: true, isMobile: true });
	const page = await phone.newPage();
	await watchPage(page, errors);
	const entries = ['Handy Eins', 'Handy Zwei', 'Handy Drei'].map((title) => ({ path: `/fokus/${title}.flac`, title, artist: 'Fokus', album: null, duration: 60 }));
	await page.addInitScript((list) => {
		if (!sessionStorage.getItem('queue-step')) localStorage.setItem('mavelin_queue', JSON.stringify(list));
		sessionStorage.setItem('queue-step', '1');
	}, entries);
	await page.goto(url, { waitUntil: 'load' });
	await page.locator('.mobile-nav').waitFor({ timeout: WAIT_MS });
	await page.waitForLoadState('networkidle');
	await page.locator('.mobile-nav button', { hasText: 'Mehr' }).click();
	await page.getByRole('dialog', { name: 'Weitere Bereiche' }).getByRole('button', { name: /Queue/ }).click();
	const panel = page.locator('.queue-panel');
	const row = (pos) => panel.locator(`[role="row"][data-pos="${pos}"]`);
	const titles = async () => (await panel.locator('[role="row"] .t').allTextContents()).join(', ');
	await until('three queue entries', async () => ({ ok: (await panel.locator('[role="row"]').count()) === 3 }));
	await enterAndExpect(page, until, 'the focus on the entry moved up', row(2).getByRole('button', { name: 'Nach oben' }), () => row(1).getByRole('button', { name: 'Nach oben' }));
	await enterAndExpect(page, until, 'the focus on the entry moved to the top', row(1).getByRole('button', { name: 'Nach oben' }), () => row(0));
	if ((await titles()) !== 'Handy Drei, Handy Eins, Handy Zwei') throw new Error(`the queue after two moves up of its last entry: ${await titles()}`);
	const remove = row(0).getByRole('button', { name: 'Aus Queue entfernen' });
	await enterAndExpect(page, until, 'the focus on the entry moved into the first place', remove, () => remove);
	await enterAndExpect(page, until, 'the focus on the last entry moved into the first place', remove, () => remove);
	await enterAndExpect(page, until, 'the focus on the empty queue\'s note', remove, () => panel.getByText('Queue ist leer', { exact: true }));
	await page.evaluate(() => localStorage.removeItem('mavelin_queue'));
	await phone.close();
}

/** A page on `track` as the playlist's current one (the tags dialog and the rules open from there). */
async function pageOnTrack({ browser, url, watchPage, ipc, errors }, track) {
	const page = await browser.newPage({ viewport: { width: 1000, height: 900 } });
	await watchPage(page, errors);
	await page.goto(url, { waitUntil: 'load' });
	await page.locator('.playlist-view').waitFor({ timeout: WAIT_MS });
	await page.waitForLoadState('networkidle');
	await ipc(page, 'save_playlist_state', { data: JSON.stringify({ version: 4, tracks: [track], currentIndex: 0, shuffle: false, repeat: 'none' }) });
	await page.reload({ waitUntil: 'load' });
	await page.locator('.playlist-view .row', { hasText: track.title }).first().waitFor({ timeout: WAIT_MS });
	await page.waitForLoadState('networkidle');
	return page;
}

/** Tag chips a, b, c: b's × to c's, c's to a's, a's to the input. */
async function checkTagChips(env, track) {
	const { ipc, until } = env;
	const page = await pageOnTrack(env, track);
	for (const tag of ['fokus-a', 'fokus-b', 'fokus-c']) await ipc(page, 'add_track_tag', { path: track.path, tag });
	await page.locator('.player-window').getByRole('button', { name: 'Tags bearbeiten' }).click();
	const editor = page.getByTestId('tags-editor');
	const chip = (tag) => editor.locator('.chip.own', { hasText: tag }).getByRole('button', { name: 'Entfernen' });
	await chip('fokus-c').waitFor({ timeout: WAIT_MS });
	for (const tag of ['fokus-a', 'fokus-b', 'fokus-c']) await expectDescribed(chip(tag), tag);
	await enterAndExpect(page, until, "the focus on the chip now in b's place", chip('fokus-b'), () => chip('fokus-c'));
	await enterAndExpect(page, until, 'the focus on the chip before the last one', chip('fokus-c'), () => chip('fokus-a'));
	await enterAndExpect(page, until, 'the focus on the input with no chip left', chip('fokus-a'), () => editor.getByRole('combobox', { name: /Neues Tag/ }));
	await editor.getByText('Noch keine Tags für diesen Track.').waitFor({ timeout: WAIT_MS });
	await until('the tags gone from the store', async () => ({ ok: ((await ipc(page, 'list_track_tags', { path: track.path })) ?? []).length === 0 }));
	await page.keyboard.press('Escape');
	await page.close();
}

/** Three rules: the last one's × to the one before; two saved smart playlists of ours deleted. */
async function checkRules(env, track) {
	const { ipc, until } = env;
	const page = await pageOnTrack(env, track);
	const ours = ['Fokus Liste A', 'Fokus Liste B'];
	for (const name of ours)
		await ipc(page, 'smart_playlist_save', { sp: { id: null, name, rules: { kind: 'group', op: 'AND', children: [{ kind: 'cond', field: 'rating', op: '>=', value: 4 }] }, limit_n: 50, order_by: 'random', created_at: null, updated_at: null } });
	await page.locator('.playlist-view').getByRole('button', { name: 'Regeln' }).click();
	const rules = page.getByTestId('smart-playlist-editor');
	await rules.waitFor({ timeout: WAIT_MS });
	for (let i = 0; i < 2; i++) await rules.getByRole('button', { name: '+ Regel' }).click();
	const x = rules.getByRole('button', { name: 'Regel entfernen' });
	await until('three rules', async () => ({ ok: (await x.count()) === 3 }));
	await enterAndExpect(page, until, 'the focus on the rule before the last one taken out', x.nth(2), () => x.nth(1));

	// Saved entries: each of ours deleted, the focus where the list says.
	const aside = rules.locator('aside');
	const names = () => aside.locator('li .entry').allTextContents();
	await until('our saved smart playlists listed', async () => ({ ok: (await names()).filter((n) => ours.includes(n)).length === 2, names: await names() }));
	for (const name of ours) await expectDescribed(aside.locator('li', { hasText: name }).getByRole('button', { name: 'Löschen' }), name);
	for (const name of ours) {
		const before = await names();
		const at = before.indexOf(name);
		// The place is the one it had; what stands there is read from the list as it is then, which
		// a reload of the saved list (another window's save, a sync) may have changed meanwhile.
		const next = () => aside.locator('li').count().then((n) => (n > 0 ? aside.locator('li').nth(Math.min(at, n - 1)).getByRole('button', { name: 'Löschen' }) : aside.getByRole('button', { name: '+ Neu' })));
		try {
			await enterAndExpect(page, until, `the focus beside the deleted "${name}"`, aside.locator('li', { hasText: name }).getByRole('button', { name: 'Löschen' }), next, true);
		} catch (e) {
			// What the editor said and still lists tells a failed deletion from a focus gone astray.
			const said = await rules.getByRole('status').allTextContents().catch(() => ['?']);
			throw new Error(`${e instanceof Error ? e.message : e}; the editor says ${JSON.stringify(said)}, listed ${JSON.stringify(before)} before and ${JSON.stringify(await names())} after`);
		}
	}
	await page.close();
}

/** Two groups of two copies: the first's copy deleted to the second group's, that one to "Schließen". */
async function checkDuplicates(env, dataDir) {
	const { browser, url, watchPage, ipc, until, errors } = env;
	const dir = join(dataDir, 'fokus-duplicates');
	mkdirSync(dir, { recursive: true });
	const groups = ['Fokus Eins', 'Fokus Zwei'].map((title, g) =>
		[128, 192].map((kbps) => {
			const path = join(dir, `${title} ${kbps}.mp3`);
			const r = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `sine=frequency=${500 + 100 * g}:duration=4`, '-c:a', 'libmp3lame', '-b:a', `${kbps}k`, '-metadata', 'artist=Fokusband', '-metadata', `title=${title}`, path]);
			if (r.status !== 0) throw new Error(`ffmpeg failed: ${r.stderr}`);
			return path;
		})
	);
	const page = await browser.newPage({ viewport: { width: 880, height: 900 } });
	await watchPage(page, errors);
	await page.goto(url, { waitUntil: 'load' });
	await page.locator('.player-window').waitFor({ timeout: WAIT_MS });
	for (const path of groups.flat()) await ipc(page, 'record_play_start_full', { path, title: path.includes('Eins') ? 'Fokus Eins' : 'Fokus Zwei', artist: 'Fokusband', album: null, duration: 4 });
	await page.waitForLoadState('networkidle');
	await page.getByRole('button', { name: 'Duplikate' }).first().click();
	const finder = page.getByTestId('duplicate-finder');
	await finder.getByTestId('duplicate-group').filter({ hasText: 'Fokus Zwei' }).waitFor({ timeout: WAIT_MS });
	// Where the focus belongs once the copy at `path` is gone: the finder's delete buttons in order,
	// as the path of their row, and "close" for the dialog's own button.
	const buttons = () => finder.locator('.group button').evaluateAll((bs) => bs.map((b) => b.closest('.row')?.dataset.path ?? b.textContent));
	const deleteOf = (path) => finder.locator(`.row[data-path="${path}"]`).getByRole('button', { name: 'Löschen' });
	const worse = async (copies) => {
		for (const p of copies) if ((await deleteOf(p).count()) === 1) return p;
		throw new Error('no worse copy listed');
	};
	// Declined: the focus back on the button that asked.
	const first = await worse(groups[0]);
	await expectDescribed(deleteOf(first), first);
	await enterAndExpect(page, until, 'the focus back on "Löschen" after a no', deleteOf(first), () => deleteOf(first), false);
	for (const group of groups) {
		const path = await worse(group);
		const before = await buttons();
		const at = before.indexOf(path);
		// The group goes with its copy, and so do its buttons.
		const after = before.filter((b) => !group.includes(b));
		const next = after.length > 0 ? finder.locator('.group button').nth(Math.min(at, after.length - 1)) : finder.getByRole('button', { name: 'Schließen' });
		await enterAndExpect(page, until, `the focus beside the deleted copy of ${path}`, deleteOf(path), () => next, true);
	}
	await page.keyboard.press('Escape');
	await page.close();
}

/** Two paired devices (answered here): the first removed to the second, that one to the pairing part's first button. */
async function checkDevices({ browser, url, watchPage, until, errors }) {
	const page = await browser.newPage({ viewport: { width: 900, height: 1000 } });
	await watchPage(page, errors);
	let peers = ['Fokus-Handy', 'Fokus-Laptop'].map((name, i) => ({ device_id: `fokus-${i}`, name, platform: 'android', last_sync: null, last_error: null, reachable_role: null }));
	await answerHere(page, 'devices_overview', () => ({ name: 'Fokus-PC', server_enabled: true, server_available: true, fingerprint_short: 'AB:CD', peers }));
	await answerHere(page, 'peer_remove', (b) => void (peers = peers.filter((p) => p.device_id !== b?.deviceId)));
	const panel = await openSettingsAt(page, url, 'Geräte');
	const devices = panel.locator('.devices-panel');
	const row = (name) => devices.locator('.peer-row', { hasText: name }).getByRole('button', { name: 'Entfernen' });
	await row('Fokus-Laptop').waitFor({ timeout: WAIT_MS });
	for (const name of ['Fokus-Handy', 'Fokus-Laptop']) await expectDescribed(row(name), name);
	await enterAndExpect(page, until, 'the focus on the device now in the first place', row('Fokus-Handy'), () => row('Fokus-Laptop'), true);
	await enterAndExpect(page, until, 'the focus on the pairing part with no device left', row('Fokus-Laptop'), () => devices.getByRole('button', { name: 'Handy koppeln – QR-Code anzeigen' }), true);
	await devices.getByText('Noch keine.', { exact: false }).waitFor({ timeout: WAIT_MS });
	await page.close();
}

/**
 * The statistics' analysis card (its run answered here): "Analyse starten" gives the focus to
 * "Abbrechen" once the run shows, "Abbrechen" back to "Analyse starten" once it has ended, and
 * "Schließen" to the "Analyse" button that opened the card.
 */
async function checkAnalysisCard({ browser, url, watchPage, until, errors }) {
	const page = await browser.newPage({ viewport: { width: 1200, height: 1000 } });
	await watchPage(page, errors);
	let running = false;
	await answerHere(page, 'get_extraction_status', () => ({ running, done: running ? 1 : 0, total: running ? 5 : 0, failed: 0, coverage: 0 }));
	await answerHere(page, 'extract_all_features', () => void (running = true));
	await answerHere(page, 'cancel_extraction', () => void (running = false));
	await page.goto(url, { waitUntil: 'load' });
	await page.locator('.playlist-view').waitFor({ timeout: WAIT_MS });
	await page.locator('.tab-bar').getByRole('button', { name: 'Statistik', exact: true }).click();
	const panel = page.locator('.stats-panel');
	const open = panel.getByRole('button', { name: 'Analyse', exact: true });
	await open.click();
	const card = panel.locator('.card.analysis');
	const start = card.getByRole('button', { name: 'Analyse starten' });
	await start.waitFor({ timeout: WAIT_MS });
	await enterAndExpect(page, until, 'the focus on "Abbrechen" once the analysis runs', start, () => card.getByRole('button', { name: 'Abbrechen' }));
	await enterAndExpect(page, until, 'the focus on "Analyse starten" once the analysis stopped', card.getByRole('button', { name: 'Abbrechen' }), () => start);
	await enterAndExpect(page, until, 'the focus on "Analyse" after the card closed', card.getByRole('button', { name: 'Schließen' }), () => open);
	await page.close();
}

/**
 * The database panel's rows that their own button closes: the export row's "Schließen" gives
 * the focus back to "Bewertete exportieren", the selection bar's "Auswahl aufheben" to the
 * box that selects all shown rows, the banner's "Schließen" to the filter field, and
 * "Rückgängig" with the last change undone (answered here) to "Verschobene Dateien…".
 */
async function checkDatabaseBars({ browser, url, watchPage, until, ipc, errors, expectRefusal }, track) {
	const page = await browser.newPage({ viewport: { width: 1200, height: 1000 } });
	await watchPage(page, errors);
	let undone = false;
	await answerHere(page, 'get_recent_metadata_changes', () => (undone ? [] : [{ id: 1, op: 'tag', path: track.path, old_value: 'Alt', new_value: track.title, undone: false }]));
	await answerHere(page, 'undo_metadata_change', () => void (undone = true));
	await page.goto(url, { waitUntil: 'load' });
	await page.locator('.playlist-view').waitFor({ timeout: WAIT_MS });
	await ipc(page, 'record_play_start_full', { path: track.path, title: track.title, artist: track.artist, album: track.album, duration: track.duration });
	// played once from a file since gone: playing its row again puts up the banner
	const gone = { path: track.path.replace(/[^/]*$/, 'verschwunden.wav'), title: 'Verschwunden', artist: track.artist, album: track.album, duration: track.duration };
	await ipc(page, 'record_play_start_full', gone);
	expectRefusal((cmd, body) => cmd === 'get_metadata' && body?.path === gone.path);
	await page.waitForLoadState('networkidle');
	await page.locator('.tab-bar').getByRole('button', { name: 'DB', exact: true }).click();
	const panel = page.getByTestId('database-panel');
	await panel.locator('.tr').first().waitFor({ timeout: WAIT_MS });
	const toggle = panel.getByRole('button', { name: 'Bewertete exportieren' });
	await toggle.click();
	const close = panel.locator('.export-panel').getByRole('button', { name: 'Schließen' });
	await close.waitFor({ timeout: WAIT_MS });
	await enterAndExpect(page, until, 'the focus on "Bewertete exportieren" after the export row closed', close, () => toggle);
	await panel.locator('.tr').first().getByRole('checkbox', { name: 'Auswählen' }).check();
	const clear = panel.getByRole('button', { name: 'Auswahl aufheben' });
	await clear.waitFor({ timeout: WAIT_MS });
	await enterAndExpect(page, until, 'the focus on "Alle sichtbaren auswählen" after the selection was dropped', clear, () => panel.getByRole('checkbox', { name: 'Alle sichtbaren auswählen' }));
	const filter = panel.getByRole('searchbox', { name: 'Artist / Title / Path filtern…' });
	const goneRow = panel.locator('.tr', { hasText: gone.title });
	await goneRow.focus();
	await page.keyboard.press('Enter');
	const dismiss = panel.getByTestId('db-banner').getByRole('button', { name: 'Schließen' });
	await dismiss.waitFor({ timeout: WAIT_MS });
	await enterAndExpect(page, until, 'the focus on the filter field after the banner was closed', dismiss, () => filter);
	const undo = panel.getByRole('button', { name: 'Rückgängig', exact: true });
	await undo.waitFor({ timeout: WAIT_MS });
	await enterAndExpect(page, until, 'the focus on "Verschobene Dateien…" after the last change was undone', undo, () => panel.getByRole('button', { name: 'Verschobene Dateien…' }));
	if ((await undo.count()) !== 0) throw new Error('"Rückgängig" still shown with nothing left to undo');
	await page.close();
}

/**
 * The pairing part swapped by its own buttons (answered here): the code shown gives the focus
 * to "Neuer Code", its "Abbrechen" back to the guide's first button; a device found by
 * address to its "Ja, identisch", and "Zurück" again to the guide.
 */
async function checkPairingParts({ browser, url, watchPage, until, errors }) {
	const page = await browser.newPage({ viewport: { width: 900, height: 1200 } });
	await watchPage(page, errors);
	await answerHere(page, 'devices_overview', () => ({ name: 'Fokus-PC', server_enabled: true, server_available: true, fingerprint_short: 'AB:CD', peers: [] }));
	await answerHere(page, 'pairing_open', () => ({ code: '123456', expires_in: 300, fingerprint_short: 'AB:CD', qr_svg: null }));
	await answerHere(page, 'pairing_close', () => null);
	await answerHere(page, 'peer_probe', () => ({ name: 'Fokus-Laptop', platform: 'linux', version: '9', fingerprint: 'ab'.repeat(32), fingerprint_short: 'AB:AB', pairing_open: true }));
	const panel = await openSettingsAt(page, url, 'Geräte');
	const devices = panel.locator('.devices-panel');
	const show = devices.getByRole('button', { name: 'Handy koppeln – QR-Code anzeigen' });
	await show.waitFor({ timeout: WAIT_MS });
	await enterAndExpect(page, until, 'the focus on "Neuer Code" once the code shows', show, () => devices.getByRole('button', { name: 'Neuer Code' }));
	await enterAndExpect(page, until, 'the focus back on the guide after "Abbrechen"', devices.getByRole('button', { name: 'Abbrechen' }), () => show);
	await devices.getByText('Adresse selbst eingeben').click();
	await devices.getByRole('textbox', { name: 'Adresse' }).fill('127.0.0.1');
	await enterAndExpect(page, until, 'the focus on "Ja, identisch" for the device found', devices.getByRole('button', { name: 'Verbinden' }), () => devices.getByRole('checkbox', { name: 'Ja, identisch' }));
	await enterAndExpect(page, until, 'the focus back on the guide after "Zurück"', devices.getByRole('button', { name: 'Zurück' }), () => show);
	await page.close();
}

/**
 * The audio settings' rows that a button closes or swaps: the preset name row closed by Enter
 * and by Escape gives the focus back to "+ Speichern", and the sleep timer's "Starten" and
 * "Abbrechen" each hand it to the other. The preset made is deleted again.
 */
async function checkAudio({ browser, url, watchPage, until, errors }) {
	const page = await browser.newPage({ viewport: { width: 900, height: 1000 } });
	await watchPage(page, errors);
	const panel = await openSettingsAt(page, url, 'Audio');
	const section = panel.locator('.audio-section');
	const save = section.getByRole('button', { name: '+ Speichern' });
	await save.waitFor({ timeout: WAIT_MS });
	const name = section.getByRole('textbox', { name: 'Name für das Preset' });
	await save.focus();
	await page.keyboard.press('Enter');
	await name.waitFor({ timeout: WAIT_MS });
	await name.fill('Fokus-Preset');
	await name.press('Enter');
	await until('the focus back on "+ Speichern" after the preset was saved', async () => ({ ok: await hasFocus(save), focus: await focusedText(page) }));
	await page.keyboard.press('Enter');
	await name.waitFor({ timeout: WAIT_MS });
	await name.press('Escape');
	await until('the focus back on "+ Speichern" after Escape', async () => ({ ok: await hasFocus(save), focus: await focusedText(page) }));
	const start = section.getByRole('button', { name: 'Starten' });
	const cancel = section.getByRole('button', { name: 'Abbrechen' });
	await enterAndExpect(page, until, 'the focus on the timer\'s "Abbrechen" after "Starten"', start, () => cancel);
	await enterAndExpect(page, until, 'the focus on the timer\'s "Starten" after "Abbrechen"', cancel, () => start);
	const made = section.locator('.custom', { hasText: 'Fokus-Preset' });
	await enterAndExpect(page, until, 'the focus on "+ Speichern" after the only preset was deleted', made.getByRole('button', { name: 'Preset löschen' }), () => save, true);
	await page.close();
}

/** A ListenBrainz account (answered here) ended with "Trennen": the focus on "Token hinzufügen". */
async function checkScrobbling({ browser, url, watchPage, until, errors }) {
	const page = await browser.newPage({ viewport: { width: 900, height: 1000 } });
	await watchPage(page, errors);
	let configured = true;
	await answerHere(page, 'listenbrainz_is_configured', () => configured);
	await answerHere(page, 'listenbrainz_validate', () => 'fokus');
	await answerHere(page, 'listenbrainz_get_queue_size', () => 0);
	await answerHere(page, 'listenbrainz_configure', () => void (configured = false));
	await answerHere(page, 'listenbrainz_set_enabled', () => null);
	const panel = await openSettingsAt(page, url, 'Scrobbling');
	const section = panel.locator('.scrobble-section');
	const end = section.locator('.service', { hasText: 'ListenBrainz' }).getByRole('button', { name: 'Trennen' });
	await end.waitFor({ timeout: WAIT_MS });
	await enterAndExpect(page, until, 'the focus on "Token hinzufügen" after "Trennen"', end, () => section.getByRole('button', { name: 'Token hinzufügen' }));
	await page.close();
}

/** Three recommendations (answered here) hidden: the last to the one before, the first to the one in its place, the only one to the chosen tab. */
async function checkForYou({ browser, url, watchPage, until, errors }) {
	const page = await browser.newPage({ viewport: { width: 1000, height: 1000 } });
	await watchPage(page, errors);
	const recs = ['Eins', 'Zwei', 'Drei'].map((title, i) => ({ path: `/fokus/Empfehlung ${title}.flac`, title, artist: 'Fokusband', reason: 'Einer deiner Favoriten', score: 0.9 - i / 10, confidence: 0.5, plays: 1, rating: null, year: null, genre: null }));
	await answerHere(page, 'get_recommendations', () => recs);
	for (const command of ['ignore_track', 'record_recommendation_impression', 'record_recommendation_impressions']) await answerHere(page, command, () => null);
	await page.goto(url, { waitUntil: 'load' });
	await page.locator('.tab-bar').waitFor({ timeout: WAIT_MS });
	await page.waitForLoadState('networkidle');
	await page.locator('.tab-bar').getByRole('button', { name: 'Für Dich' }).click();
	const panel = page.locator('.for-you-panel');
	const hide = (title) => panel.locator('.rec-card', { hasText: `Fokusband – ${title}` }).getByRole('button', { name: 'Ausblenden' });
	await hide('Drei').waitFor({ timeout: WAIT_MS });
	await enterAndExpect(page, until, 'the focus on the card before the last one hidden', hide('Drei'), () => hide('Zwei'));
	await enterAndExpect(page, until, 'the focus on the card now in the first place', hide('Eins'), () => hide('Zwei'));
	await enterAndExpect(page, until, 'the focus on the chosen tab with no card left', hide('Zwei'), () => panel.getByRole('button', { name: 'Für Dich', exact: true }));
	await page.close();
}

/** The same three on a phone, each hidden from its row's sheet: the focus on "Mehr" of the row beside, else the chosen chip. */
async function checkForYouPhone({ browser, url, watchPage, until, errors, userAgent }) {
	const phone = await browser.newContext({ userAgent, viewport: { width: 412, height: 860 }, hasTouch: true, isMobile: true });
	const page = await phone.newPage();
	await watchPage(page, errors);
	const recs = ['Eins', 'Zwei', 'Drei'].map((title, i) => ({ path: `/fokus/Handy ${title}.flac`, title, artist: 'Fokusband', reason: 'Einer deiner Favoriten', score: 0.9 - i / 10, confidence: 0.5, plays: 1, rating: null, year: null, genre: null }));
	await answerHere(page, 'get_recommendations', () => recs);
	for (const command of ['ignore_track', 'record_recommendation_impression', 'record_recommendation_impressions']) await answerHere(page, command, () => null);
	await page.goto(url, { waitUntil: 'load' });
	await page.locator('.mobile-nav').waitFor({ timeout: WAIT_MS });
	await page.waitForLoadState('networkidle');
	await page.locator('.mobile-nav button', { hasText: 'Für Dich' }).click();
	const panel = page.locator('.for-you-mobile');
	const more = (title) => panel.locator('.rec-row', { hasText: title }).getByRole('button', { name: 'Mehr' });
	await more('Drei').waitFor({ timeout: WAIT_MS });
	for (const [gone, next] of [['Drei', () => more('Zwei')], ['Eins', () => more('Zwei')], ['Zwei', () => panel.locator('.chips').getByRole('button', { name: 'Für Dich' })]]) {
		await more(gone).focus();
		await page.keyboard.press('Enter');
		const item = page.getByRole('button', { name: 'Diese Empfehlung ausblenden' });
		await item.waitFor({ timeout: WAIT_MS });
		await item.focus();
		await page.keyboard.press('Enter');
		await until(`the focus beside the hidden "${gone}"`, async () => ({ ok: (await more(gone).count()) === 0 && (await hasFocus(next())), focus: await focusedText(page) }));
	}
	await phone.close();
}

/** A stored Anthropic key (answered here) taken out: the focus on the key input in its place. */
async function checkAiKey({ browser, url, watchPage, until, errors }) {
	const page = await browser.newPage({ viewport: { width: 900, height: 1000 } });
	await watchPage(page, errors);
	let stored = true;
	await answerHere(page, 'ai_has_anthropic_key', () => stored);
	await answerHere(page, 'ai_clear_anthropic_key', () => void (stored = false));
	// The provider of this page only: the program's own setting stays as earlier steps left it.
	await page.route('**/ipc/get_setting', (r) =>
		JSON.parse(r.request().postData() ?? '{}').key === 'ai.provider' ? r.fulfill({ status: 200, contentType: 'application/json', body: '"anthropic"' }) : r.continue()
	);
	const panel = await openSettingsAt(page, url, 'KI');
	const section = panel.locator('.ai-section');
	const remove = section.getByRole('button', { name: 'Entfernen' });
	await remove.waitFor({ timeout: WAIT_MS });
	await enterAndExpect(page, until, 'the focus on the key input after "Entfernen"', remove, () => section.locator('input[type="password"][aria-label="API-Key"]'));
	await page.close();
}

/** A Subsonic server (answered here) signed out with "Abmelden": the focus on the sign-in's first button. */
async function checkSourceSignOut({ browser, url, watchPage, until, errors }) {
	const page = await browser.newPage({ viewport: { width: 900, height: 1000 } });
	await watchPage(page, errors);
	let connected = true;
	await answerHere(page, 'source_test', (b) => (b?.kind === 'subsonic' && connected ? { ok: true, message: 'Verbunden' } : null));
	await answerHere(page, 'source_disconnect', () => void (connected = false));
	const panel = await openSettingsAt(page, url, 'Quellen');
	const sources = panel.locator('.media-sources');
	const out = sources.getByRole('button', { name: 'Abmelden' });
	await out.waitFor({ timeout: WAIT_MS });
	await enterAndExpect(page, until, 'the focus on the sign-in after "Abmelden"', out, () => sources.locator('.row button:not([disabled])').first(), true);
	if ((await out.count()) !== 0) throw new Error('"Abmelden" still shown after signing out');
	await page.close();
}

/**
 * "Online suchen" in the lyrics tab leaves while its search runs (answered here): nothing
 * found gives the focus back to it, lyrics found to "Exportieren".
 */
async function checkLyricsSearch(env, track) {
	const { ipc, until } = env;
	const page = await pageOnTrack(env, track);
	await page.route('**/ipc/get_setting', (r) =>
		JSON.parse(r.request().postData() ?? 'null')?.key === 'lyrics.online' ? r.fulfill({ status: 200, contentType: 'application/json', body: '"false"' }) : r.continue()
	);
	// the file has no tags of its own: played, it is named as the playlist names it, or
	// there would be nothing to look for
	await page.route('**/ipc/play_track', async (r) => {
		const answer = await r.fetch();
		r.fulfill({ response: answer, json: { ...(await answer.json()), title: track.title, artist: track.artist } });
	});
	let found = false;
	await answerHere(page, 'fetch_lyrics_online', () => (found ? { synced: false, lines: [], plain: 'Fokus, Fokus, la la la' } : null));
	await page.locator('.tab-bar').getByRole('button', { name: 'Songtexte' }).click();
	const panel = page.locator('.lyrics-panel');
	await page.locator('.playlist-view .row', { hasText: track.title }).first().click();
	const search = panel.getByRole('button', { name: 'Online suchen' });
	await until('"Online suchen" offered', async () => ({ ok: (await search.count()) === 1, source: await panel.getByTestId('lyrics-source').textContent().catch(() => null) }));
	await enterAndExpect(page, until, 'the focus back on "Online suchen" after nothing was found', search, () => search);
	found = true;
	await enterAndExpect(page, until, 'the focus on "Exportieren" after lyrics were found', search, () => panel.getByRole('button', { name: 'Exportieren' }));
	await ipc(page, 'stop');
	await page.close();
}

/** Every removal above, each on a page of its own. Throws with what went wrong. */
export async function checkRemovalFocus({ browser, url, dataDir, watchPage, until, ipc, errors, openQueue, userAgent, expectRefusal }) {
	const env = { browser, url, watchPage, until, ipc, errors, expectRefusal };
	const music = join(dataDir, 'fokus');
	mkdirSync(music, { recursive: true });
	const track = { path: join(music, 'fokus.wav'), title: 'Fokuston', artist: 'Fokusband', album: 'Fokus', duration: 8 };
	writeFileSync(track.path, toneWav(8, 1, 2700));
	const parts = { queue: () => checkQueue({ until, openQueue }), queuePhone: () => checkQueuePhone({ ...env, userAgent }), tags: () => checkTagChips(env, track), rules: () => checkRules(env, track), duplicates: () => checkDuplicates(env, dataDir), devices: () => checkDevices(env), pairing: () => checkPairingParts(env), database: () => checkDatabaseBars(env, track), analysis: () => checkAnalysisCard(env), audio: () => checkAudio(env), scrobbling: () => checkScrobbling(env), forYou: () => checkForYou(env), forYouPhone: () => checkForYouPhone({ ...env, userAgent }), aiKey: () => checkAiKey(env), sources: () => checkSourceSignOut(env), lyrics: () => checkLyricsSearch(env, track) };
	const failed = [];
	for (const [name, run] of Object.entries(parts)) {
		try {
			await run();
			console.log(`browser test: ${name}: the focus stays beside what was taken out`);
		} catch (e) {
			failed.push(`${name}: ${e instanceof Error ? e.message : e}`);
		}
	}
	if (failed.length) throw new Error(`the focus after a removal:\n  ${failed.join('\n  ')}`);
}

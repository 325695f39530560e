// Browser step of a paired device's library, run by run.mjs inside the namespace where it has
// paired two programs: the one side scans a folder of tagged files, the other chooses it as
// the library's source, browses its artists, albums and tracks, marks a favourite artist,
// plays one of the device's tracks here (registered first, streamed from the device) and
// starts an album on the device itself. Then the device stops taking connections: the
// panel shows it unreachable, and "Erneut versuchen" brings its library back once it
// takes them again.

import { WAIT_MS } from './deadline.mjs';

/**
 * @param {object} o
 * @param {import('playwright-core').Page} o.here the browsing side's page
 * @param {import('playwright-core').Page} o.there the paired device's page
 * @param {{ name: string, dir: string }} o.device the paired device's name and data folder
 * @param {(page: any, cmd: string, args?: object) => Promise<any>} o.ipc
 * @param {(what: string, probe: () => Promise<{ ok: boolean }>, timeout?: number) => Promise<any>} o.until
 * @param {(dataDir: string) => string} o.prepareLibraryFiles writes the tagged files, answers their folder
 * @param {string} o.shot where the screenshot of the browsing side goes
 * @param {((cmd: string) => boolean)[]} o.refusals the refused commands the page may log
 */
export async function checkPeerLibrary({ here, there, device, ipc, until, prepareLibraryFiles, shot, refusals }) {
	const root = prepareLibraryFiles(device.dir);
	await ipc(there, 'library_add_folder_with_progress', { path: root });
	const own = await ipc(there, 'library_get_all_tracks');
	if (own?.length !== 4) throw new Error(`${device.name} scanned ${own?.length} tracks, not 4`);

	const registered = [];
	here.on('request', (r) => {
		if (new URL(r.url()).pathname === '/ipc/peer_tracks_register') registered.push(JSON.parse(r.postData() ?? 'null'));
	});
	await here.reload({ waitUntil: 'load' });
	await here.locator('.playlist-view').waitFor({ timeout: WAIT_MS });
	await here.waitForLoadState('networkidle');
	await here.keyboard.press('Control+KeyB');
	const panel = here.locator('.library-panel');
	await panel.waitFor({ timeout: WAIT_MS });
	const select = panel.getByRole('combobox', { name: 'Quelle' });
	await select.waitFor({ timeout: WAIT_MS });
	await select.selectOption({ label: device.name });
	if (await panel.getByRole('button', { name: 'Ordner hinzufügen' }).count()) throw new Error('a paired source offers to add a folder');

	// The folders view fetches all of the device's tracks: its two artist folders.
	await until("the device's folders", async () => ({ ok: (await panel.locator('.folder-row').count()) === 2, text: await panel.locator('.body').textContent() }));

	await panel.getByRole('tab', { name: 'Künstler' }).click();
	await until('two artists of the device', async () => ({ ok: (await panel.locator('.entry').count()) === 2 }));
	await panel.locator('.entry', { hasText: 'Nordlicht' }).click();
	const detail = panel.locator('.right');
	await until("the device's artist detail", async () => {
		const text = (await detail.textContent()) ?? '';
		return { ok: /2 Alben/.test(text) && /3 Titel/.test(text) && (await detail.locator('[role="row"]').count()) === 3, text };
	}, 20000);
	await detail.getByRole('button', { name: 'Favorit', exact: true, pressed: false }).click();
	await detail.getByRole('button', { name: 'Favorit', exact: true, pressed: true }).waitFor({ timeout: WAIT_MS });
	if (!((await panel.locator('.entry', { hasText: 'Nordlicht' }).textContent()) ?? '').includes('♥')) throw new Error('the favourite artist has no heart in the list');
	const favs = await here.evaluate(() => localStorage.getItem('v7_library_fav_artists'));
	if (favs !== '["Nordlicht"]') throw new Error(`the favourites are stored as ${favs}`);

	await panel.getByRole('tab', { name: 'Alben' }).click();
	await until('three albums of the device', async () => ({ ok: (await panel.locator('.entry').count()) === 3 }));
	await panel.locator('.entry', { hasText: 'Polarnacht' }).click();
	await until("the device's album detail", async () => ({ ok: (await detail.locator('[role="row"]').count()) === 2 }));

	// An album started on the device itself, by the device's own paths.
	await detail.getByRole('button', { name: `Auf ${device.name} abspielen` }).click();
	await until(`${device.name} playing its album`, async () => {
		const s = await ipc(there, 'get_player_state');
		return { ok: s?.is_playing === true && /Polarnacht\/01 Eisblau\.mp3$/.test(s?.current_track?.path ?? ''), s };
	}, 20000);
	await ipc(there, 'pause');

	// One of the device's tracks played here: registered, then streamed from the device.
	await panel.getByRole('tab', { name: 'Titel' }).click();
	const row = panel.locator('[role="row"]', { hasText: 'Fata Morgana' });
	await row.waitFor({ timeout: WAIT_MS });
	await row.click();
	await until("playing the device's track", async () => {
		const s = await ipc(here, 'get_player_state');
		return { ok: s?.is_playing === true && /^peer:\/\/.+Fata%20Morgana\.mp3$/.test(s?.current_track?.path ?? ''), s };
	}, 30000);
	const paths = registered.flatMap((b) => b?.tracks?.map((t) => t.path) ?? []);
	if (!paths.some((p) => /Fata%20Morgana\.mp3$/.test(p))) throw new Error(`the played track was not registered first: ${JSON.stringify(registered)}`);
	await here.screenshot({ path: shot });
	await ipc(here, 'pause');

	const offline = (cmd) => cmd.startsWith('peer_library_');
	refusals.push(offline);
	try {
		await ipc(there, 'devices_set_server_enabled', { enabled: false });
		await select.selectOption({ label: 'Dieses Gerät' });
		await select.selectOption({ label: device.name });
		const state = panel.locator('.empty', { hasText: `${device.name} ist nicht erreichbar` });
		await state.waitFor({ timeout: WAIT_MS });
		const text = (await state.textContent()) ?? '';
		if (text.split('nicht erreichbar').length !== 2) throw new Error(`the unreachable state repeats the error: ${text}`);
		await ipc(there, 'devices_set_server_enabled', { enabled: true });
		await state.getByRole('button', { name: 'Erneut versuchen' }).click();
		await until("the device's tracks after the retry", async () => ({ ok: (await panel.locator('[role="row"]').count()) === 4 }));
	} finally {
		refusals.splice(refusals.indexOf(offline), 1);
	}
	console.log(`browser test: ${device.name}'s library browsed by artist, album and title, a favourite artist, an album started there, a track played here, unreachable and retried; screenshot ${shot}`);
}

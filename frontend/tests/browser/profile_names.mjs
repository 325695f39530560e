// Browser step of the sound profile's top lists: an artist or album named by one long word
// (a tag taken from a file name, with underscores for blanks) stays inside its column, and
// the album column, beside it, in the panel; an album's artist is set apart from its name.
// The lists are answered by the page's routes.
//
// Called from run.mjs's main() with the running program's address.
import { WAIT_MS } from './deadline.mjs';

const LONG = 'Der_Kuenstler_mit_dem_sehr_langen_Namen_aus_dem_Dateinamen_ohne_Leerzeichen_2019_Remastered';
const json = (body) => ({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });

export async function checkProfileNames({ browser, url }) {
	const page = await browser.newPage({ viewport: { width: 800, height: 900 } });
	try {
		await page.route('**/ipc/get_top_artists', (r) => r.fulfill(json([{ artist: LONG, total_plays: 3 }, { artist: 'Kurz', total_plays: 2 }])));
		await page.route('**/ipc/get_top_albums', (r) => r.fulfill(json([{ album: `${LONG}_Album`, artist: LONG, total_plays: 3 }, { album: 'Kurz Album', artist: 'Kurz', total_plays: 2 }])));
		const alone = new URL(url);
		alone.searchParams.set('panel', 'forYou');
		await page.goto(alone.href, { waitUntil: 'load' });
		await page.getByRole('button', { name: 'Profil', exact: true }).click();
		const albums = page.locator('.profile .columns > div').nth(1).locator('li');
		await albums.nth(1).waitFor({ timeout: WAIT_MS });
		const shown = await page.evaluate(() => {
			const profile = document.querySelector('.profile').getBoundingClientRect();
			const columns = [...document.querySelectorAll('.profile .columns > div')].map((c) => Math.round(c.getBoundingClientRect().right));
			return { right: Math.round(profile.right), columns };
		});
		if (shown.columns.length !== 2 || shown.columns.some((r) => r > shown.right + 1))
			throw new Error(`a top list of the sound profile reaches past the panel: ${JSON.stringify(shown)}`);
		const row = (await albums.nth(1).innerText()).replace(/\s+/g, ' ').trim();
		if (row !== '2. Kurz Album Kurz 2×') throw new Error(`the sound profile's album row reads "${row}"`);
	} finally {
		await page.close();
	}
	console.log('browser test: the sound profile keeps long names inside its top lists and sets an album\'s artist apart');
}

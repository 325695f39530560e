// Browser step of one recommendation card: its "Abspielen" pressed by keyboard keeps the focus
// while the play is looked up and after, and its meta line follows the language chosen while
// the panel is open. The lists and the file lookup are answered by the page's routes, so the
// card's play can be held for as long as the step looks.
//
// Called from run.mjs's main() with the running program's address and its helpers.
import { WAIT_MS } from './deadline.mjs';

const RECS = [
	{ path: '/nirgends/erstes.mp3', title: 'Erstes', artist: 'Kartenprobe', reason: 'Einer deiner Favoriten', score: 0.8, confidence: 70, plays: 3, rating: 4, year: 1999, genre: 'Jazz' },
	{ path: '/nirgends/zweites.mp3', title: 'Zweites', artist: 'Kartenprobe', reason: 'Passt zu deinen Gewohnheiten', score: 0.5, confidence: 50, plays: 1, rating: null, year: null, genre: null }
];

const json = (body) => ({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
const focusedText = (page) => page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120) ?? 'nothing');

export async function checkRecommendationCard({ browser, url, until }) {
	// One context for both pages: the second is another window of the same program.
	const context = await browser.newContext({ viewport: { width: 1000, height: 1000 } });
	const page = await context.newPage();
	let other = null;
	try {
		await page.route('**/ipc/get_recommendations', (r) => r.fulfill(json(RECS)));
		await page.route('**/ipc/record_recommendation_impression*', (r) => r.fulfill(json(null)));
		// The card's file is looked up until the step lets it go; then it is not there.
		let release = () => {};
		const held = new Promise((r) => (release = r));
		await page.route('**/ipc/get_metadata', async (r) => {
			if (!RECS.some((rec) => (r.request().postData() ?? '').includes(rec.path))) return r.continue();
			await held;
			await r.fulfill({ status: 400, contentType: 'text/plain', body: 'No such file' });
		});
		await page.goto(url, { waitUntil: 'load' });
		await page.locator('.tab-bar').waitFor({ timeout: WAIT_MS });
		await page.locator('.tab-bar').getByRole('button', { name: 'Für Dich' }).click();
		const card = page.locator('.for-you-panel .rec-card').first();
		await card.waitFor({ timeout: WAIT_MS });
		const meta = card.locator('.meta');
		await until('the German meta line', async () => ({ ok: (await meta.textContent()) === '3 Wiedergaben · ★★★★ · 1999 · Jazz', meta: await meta.textContent() }));

		// Pressed by keyboard: the button stays focused while it reads "Wird abgespielt …", and
		// afterwards; a focus fallen to the page starts the next Tab from the top.
		const play = card.locator('.actions button').first();
		await play.focus();
		await page.keyboard.press('Enter');
		const focusedWith = (text) => async () => ({
			ok: (await play.textContent())?.trim() === text && (await play.evaluate((el) => el === document.activeElement)),
			label: await play.textContent(),
			focus: await focusedText(page)
		});
		await until('the focus on the playing card\'s button', focusedWith('Wird abgespielt …'));
		release();
		await until('the focus on the card\'s button after the play', focusedWith('Abspielen'));

		// English chosen in another window of the program (the settings in a window of their own).
		other = await context.newPage();
		await other.goto(url, { waitUntil: 'load' });
		await other.evaluate(() => localStorage.setItem('v8_language', 'en'));
		await page.waitForFunction(() => document.documentElement.lang === 'en', null, { timeout: WAIT_MS });
		await until('the English meta line', async () => ({ ok: (await meta.textContent()) === '3 plays · ★★★★ · 1999 · Jazz', meta: await meta.textContent() }));
		console.log('browser test: a recommendation card keeps the keyboard focus on its play and follows the language chosen meanwhile');
	} finally {
		await (other ?? page).evaluate(() => localStorage.setItem('v8_language', 'de')).catch(() => {});
		await context.close();
	}
}

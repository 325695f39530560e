import { chromium } from 'playwright-core';
const url = process.argv[2];
const UA = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Mobile Safari/537.36';
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
for (const [w, h, name] of [[390, 844, 'phone'], [820, 1180, 'tablet'], [844, 390, 'side']]) {
  const ctx = await browser.newContext({ viewport: { width: w, height: h }, userAgent: UA, hasTouch: true, isMobile: true });
  const page = await ctx.newPage();
  await page.goto(url);
  await page.waitForTimeout(1500);
  const b = page.getByRole('button', { name: "Los geht's" });
  if (await b.count()) await b.click();
  await page.waitForTimeout(500);
  if (w < 800 || h < 500) {
    const pl = page.locator('.mobile-player').getByRole('button', { name: /^Playlist \d+\/\d+$/ }).first();
    if (await pl.count()) { await pl.tap(); await page.waitForTimeout(800); }
  }
  await page.screenshot({ path: `/tmp/lay/${name}.png` });
  await ctx.close();
}
await browser.close();

import { describe, expect, it } from 'vitest';
import { legalDocument } from './legalTexts';
import { backendSource } from '$lib/shared/testing/backendTexts.js';

// The outside services the back end reaches, by the host of their default address, with the
// name the privacy statement gives them; the product page is only named in a user agent.
const SERVICE_NAMES: Record<string, string | RegExp | null> = {
	'ws.audioscrobbler.com': 'Last.fm',
	'www.last.fm': 'Last.fm',
	'api.listenbrainz.org': 'ListenBrainz',
	'de1.api.radio-browser.info': /Radio[- ]Browser/,
	'musicbrainz.org': 'MusicBrainz',
	'api.discogs.com': 'Discogs',
	'www.discogs.com': 'Discogs',
	'mavelin.app': null,
	'lrclib.net': 'LRCLIB',
	'api.anthropic.com': 'Anthropic',
	'plex.tv': 'plex.tv'
};

const hosts = () => {
	return [...backendSource('net/service_hosts.cpp').matchAll(/"MAVELIN_\w+", "https?:\/\/([^"/:]+)/g)].map((m) => m[1]);
};

const text = (language: string) =>
	legalDocument('privacy', language)
		.flatMap((s) => [s.heading ?? '', ...s.paragraphs])
		.join('\n');

describe('the privacy statement', () => {
	it('names every outside service the program reaches, in both languages', () => {
		const found = hosts();
		expect(found.length).toBeGreaterThan(10);
		for (const host of found) {
			expect(SERVICE_NAMES, host).toHaveProperty([host]);
			const name = SERVICE_NAMES[host];
			if (name === null) continue;
			for (const language of ['de', 'en']) expect(text(language), `${host} (${language})`).toMatch(name);
		}
	});

	it('says what track identification sends: tags or file name to MusicBrainz, no fingerprint', () => {
		for (const [language, line] of [
			['de', /^Titelerkennung: .*Tags.*Dateinamen.*MusicBrainz/m],
			['en', /^Track identification: .*tags.*file name.*MusicBrainz/m]
		] as const) {
			expect(text(language)).toMatch(line);
			expect(text(language)).not.toMatch(/AcoustID|Fingerabdruck|fingerprint/i);
		}
	});
});

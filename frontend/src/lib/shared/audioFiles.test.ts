import { describe, expect, it } from 'vitest';
import { AUDIO_EXTENSIONS } from './audioFiles';
import { backendSource } from './testing/backendTexts.js';

// The kinds the library takes in when a folder is scanned, as the back end lists them.
function libraryKinds(): string[] {
	const header = backendSource('library/audio_extensions.hpp');
	const list = /kBuiltinAudioExtensions\s*\{([^}]*)\}/.exec(header);
	if (!list) throw new Error('the built-in audio extensions are not found');
	return [...list[1].matchAll(/"([^"]+)"/g)].map((m) => m[1]);
}

describe('AUDIO_EXTENSIONS', () => {
	// An audiobook (.m4b) or a Matroska track the library takes from a scanned folder was
	// hidden by the add and open dialogs' "Audio" filter.
	it('names every kind the library takes in from a folder', () => {
		const kinds = libraryKinds();
		expect(kinds).toEqual(expect.arrayContaining(['mp3', 'm4b', 'mka']));
		expect([...AUDIO_EXTENSIONS].sort()).toEqual(expect.arrayContaining(kinds));
		expect(AUDIO_EXTENSIONS.every((e) => e === e.toLowerCase() && !e.startsWith('.'))).toBe(true);
	});
});

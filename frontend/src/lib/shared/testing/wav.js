// A 44.1 kHz 16-bit PCM WAV of a 440 Hz sine, for the tests that play real files through
// the program: the smallest fixture every decoder reads.

/** The bytes of `seconds` of tone in `channels` channels at `amplitude` (of 32767). */
export function toneWav(/** @type {number} */ seconds, channels = 1, amplitude = 2000) {
	const rate = 44100;
	const frames = Math.round(rate * seconds);
	const block = channels * 2;
	const b = Buffer.alloc(44 + frames * block);
	b.write('RIFF', 0);
	b.writeUInt32LE(36 + frames * block, 4);
	b.write('WAVEfmt ', 8);
	b.writeUInt32LE(16, 16);
	b.writeUInt16LE(1, 20);
	b.writeUInt16LE(channels, 22);
	b.writeUInt32LE(rate, 24);
	b.writeUInt32LE(rate * block, 28);
	b.writeUInt16LE(block, 32);
	b.writeUInt16LE(16, 34);
	b.write('data', 36);
	b.writeUInt32LE(frames * block, 40);
	for (let i = 0; i < frames; i++) {
		const v = Math.round(Math.sin((2 * Math.PI * 440 * i) / rate) * amplitude);
		for (let c = 0; c < channels; c++) b.writeInt16LE(v, 44 + i * block + c * 2);
	}
	return b;
}

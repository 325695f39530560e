// The output devices the audio settings offer. The system names a device by its description,
// and two devices of one model (two identical USB headsets) share it; a device is chosen by
// that name, so a name is offered once, and the list is keyed by name: a name listed twice
// stopped the whole section from showing.

export function outputDeviceChoice(answer: unknown, stored: string | null | undefined): { devices: string[]; device: string } {
	const names = Array.isArray(answer) ? answer.filter((n): n is string => typeof n === 'string' && n !== '') : [];
	const devices = [...new Set(names)];
	return { devices, device: stored && devices.includes(stored) ? stored : '' };
}

/** Touch builds are recognised by a user agent naming Android, iPhone or iPad. */
export function isTouchBuild(userAgent: string): boolean {
	return /Android|iPhone|iPad/.test(userAgent);
}

/** A mobile platform: the pickers browse storage in-app and folders need granting. */
export function isMobile(userAgent: string = globalThis.navigator?.userAgent ?? ''): boolean {
	return /android|iphone|ipad/i.test(userAgent);
}

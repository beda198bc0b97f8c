// The page as it looks: in the light scheme and the dark, every text meets
// WCAG AA's 4.5:1 against what stands behind it, and every control's edge
// and the focus ring 3:1 (computed here from the styles the browser
// computed); at a phone's width (390 px) nothing is wider than the screen
// and every control is at least 44 px tall; and the server sends the
// headers of web/_headers, the policy among them, to the worker too.
import fs from 'node:fs';
import path from 'node:path';
import { args, check, done, openPage, run, same, scratch } from './harness.mjs';

const fixtures = `${scratch}/fixtures`;
check(run(args.fixtures, [fixtures]).status === 0, 'make-fixtures writes the fixtures');
const folder = path.join(scratch, 'sample.out');
check(run(args.unwrap, [args.sample, folder]).status === 0, 'unwrap-bundle extracts the sample');

const t = await openPage();

// The states that show the most: a broken container (its fault and the
// row at fault), the sample with a member previewed, a folder packed.
const states = [
    ['a broken container', () => t.openContainer(path.join(fixtures, 'md5-mismatch.bin'))],
    ['the sample previewed', async () => {
        await t.openContainer(args.sample);
        await t.clickAndWait('tr[data-path="readme.txt"] [data-role="preview"]');
        await t.page.$eval('details', d => { d.open = true; });
    }],
    ['a folder packed', () => t.pack(folder, false)],
];

// Every pair below its ratio, in the page: text against its background,
// a control's edge against what stands behind the control, the focus ring
// against the page.
function lowContrast() {
    return t.page.evaluate(() => {
        const parse = c => {
            const m = /^rgba?\(([\d.]+),? ([\d.]+),? ([\d.]+)(?:,? (?:\/ )?([\d.]+))?\)$/.exec(c);
            if (!m)
                throw new Error(`a colour this test cannot read: ${c}`);
            return [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : +m[4]];
        };
        const over = (top, below) => [0, 1, 2].map(i => top[i] * top[3] + below[i] * (1 - top[3])).concat(1);
        const probe = document.body.appendChild(document.createElement('div'));
        probe.style.background = 'Canvas';
        const canvas = parse(getComputedStyle(probe).backgroundColor);
        probe.remove();
        const behind = e => {
            const chain = [];
            for (let at = e; at; at = at.parentElement)
                chain.unshift(parse(getComputedStyle(at).backgroundColor));
            return chain.reduce((below, top) => over(top, below), canvas);
        };
        const luminance = c => {
            const [r, g, b] = c.slice(0, 3).map(v => {
                v /= 255;
                return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
            });
            return 0.2126 * r + 0.7152 * g + 0.0722 * b;
        };
        const ratio = (a, b) => {
            const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
            return (x + 0.05) / (y + 0.05);
        };
        const name = e => e.id ? `#${e.id}` : e.dataset.role ? `[data-role=${e.dataset.role}]`
            : `${e.tagName.toLowerCase()}${e.className ? '.' + e.className : ''} "${e.textContent.trim().slice(0, 30)}"`;
        const low = [];
        const disabled = e => e.closest(':disabled') !== null;
        for (const e of document.querySelectorAll('body *')) {
            if (!e.checkVisibility() || disabled(e) || e.closest('.visually-hidden'))
                continue;
            const style = getComputedStyle(e);
            const hasText = [...e.childNodes].some(n => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
            if (hasText) {
                const bg = behind(e);
                const r = ratio(over(parse(style.color), bg), bg);
                if (r < 4.5)
                    low.push(`text of ${name(e)}: ${r.toFixed(2)}:1`);
            }
            if (e.matches('button, .button')) {
                const bg = behind(e.parentElement);
                const r = ratio(over(parse(style.borderTopColor), bg), bg);
                if (r < 3)
                    low.push(`edge of ${name(e)}: ${r.toFixed(2)}:1`);
            }
        }
        const focusProbe = document.body.appendChild(document.createElement('div'));
        focusProbe.style.color = 'var(--focus)';
        const ring = ratio(parse(getComputedStyle(focusProbe).color), behind(document.body));
        focusProbe.remove();
        if (ring < 3)
            low.push(`the focus ring: ${ring.toFixed(2)}:1`);
        return low;
    });
}

for (const scheme of ['light', 'dark']) {
    await t.page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
    for (const [label, show] of states) {
        await show();
        same(await lowContrast(), [], `${scheme}, ${label}: every colour pair meets its ratio`);
    }
}
await t.page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);

// A phone's width.
await t.page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
for (const [label, show] of states) {
    await show();
    const layout = await t.page.evaluate(() => {
        const width = document.documentElement.clientWidth;
        const wide = [];
        const short = [];
        for (const e of document.querySelectorAll('body *')) {
            if (!e.checkVisibility() || e.closest('.visually-hidden'))
                continue;
            const r = e.getBoundingClientRect();
            const what = `${e.tagName.toLowerCase()}${e.id ? '#' + e.id : ''} "${e.textContent.trim().slice(0, 20)}"`;
            if (r.width > 0 && (r.left < -0.5 || r.right > width + 0.5))
                wide.push(`${what}: ${Math.round(r.left)} to ${Math.round(r.right)}`);
            if (e.matches('button, .button, summary, label.check') && r.height < 44)
                short.push(`${what}: ${r.height.toFixed(1)} px`);
        }
        return { scroll: document.documentElement.scrollWidth, width, wide, short };
    });
    same(layout.scroll, layout.width, `390 px, ${label}: the page does not scroll sideways`);
    same(layout.wide, [], `390 px, ${label}: no element is wider than the screen`);
    same(layout.short, [], `390 px, ${label}: every control is at least 44 px tall`);
}

// The headers, on the page and on its worker's script.
const origin = new URL(t.page.url()).origin;
for (const file of ['/', '/worker.js']) {
    const response = await fetch(origin + file);
    const policy = response.headers.get('content-security-policy') || '';
    check(/frame-ancestors 'none'/.test(policy) && /default-src 'self'/.test(policy),
        `${file}: the policy is sent, frame-ancestors 'none' in it`, policy);
    same(response.headers.get('x-content-type-options'), 'nosniff', `${file}: X-Content-Type-Options is sent`);
}
check(fs.existsSync(path.join(args.site, '_headers')), 'the site carries its _headers file');
await done(t);

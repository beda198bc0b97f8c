// Extracting in the page: every member downloaded alone, and then the whole
// tree as a zip, header.imet included, against unwrap-bundle's files.
import fs from 'node:fs';
import path from 'node:path';
import { args, check, done, fflate, openPage, run, same, sameBytes, scratch, tree } from './harness.mjs';

const out = `${scratch}/sample.out`;
const tool = run(args.unwrap, [args.sample, out]);
check(tool.status === 0, 'unwrap-bundle extracts the sample', tool.err);
const expected = tree(out);

const t = await openPage();
await t.openContainer(args.sample);
const members = (await t.rows()).filter(r => r.download).map(r => r.path);
same([...members].sort(), Object.keys(expected).filter(p => !p.endsWith('/') && p !== 'header.imet').sort(),
    'every file of the tree has a download');
for (const p of members) {
    const got = await t.download(`tr[data-path="${p}"] [data-role="download"]`);
    same(got.name, p.split('/').pop(), `${p} is saved under its own name`);
    sameBytes(got.bytes, expected[p], `${p} downloaded is unwrap-bundle's file`);
}

const zip = await t.download('[data-role="download-all"]');
same(zip.name, 'sample.bin.out.zip', 'the zip is named after unwrap-bundle\'s directory');
const unzipped = fflate.unzipSync(new Uint8Array(zip.bytes));
same(Object.keys(unzipped).sort(), Object.keys(expected).sort(), 'the zip holds the tree unwrap-bundle writes, directories and header.imet too');
for (const [p, bytes] of Object.entries(expected))
    if (bytes !== null)
        sameBytes(unzipped[p] || new Uint8Array(0), bytes, `${p} in the zip is unwrap-bundle's file`);

// The text preview shows the member's text; the hex its first bytes.
await t.clickAndWait('tr[data-path="readme.txt"] [data-role="preview"]');
same(await t.page.$eval('#preview-text', e => e.textContent), expected['readme.txt'].toString('utf8'), 'the preview of a text member is its text');
await t.clickAndWait('tr[data-path="logo.bin"] [data-role="hex"]');
const hex = await t.page.$eval('#preview-text', e => e.textContent);
const first = [...expected['logo.bin'].subarray(0, 16)].map(b => b.toString(16).padStart(2, '0')).join(' ');
check(hex.startsWith('00000000  ' + first), 'the hex view starts with the member\'s first bytes', hex.split('\n')[0]);
same(hex.trimEnd().split('\n').length, 16, 'the hex view shows the first 256 bytes, 16 a line');
fs.rmSync(out, { recursive: true });

// A member named with no extension, text or not, is saved under its own
// name: the browser adds none of its own for the bytes it sees.
const plain = `${scratch}/plain.out`;
fs.mkdirSync(plain);
fs.copyFileSync(path.join(args.sample), path.join(plain, 'header.imet'));
fs.truncateSync(path.join(plain, 'header.imet'), 1536);
fs.writeFileSync(path.join(plain, 'README'), 'plain text, and no extension\n');
fs.writeFileSync(path.join(plain, 'data'), Buffer.from([...Array(256).keys()]));
const plainBin = `${scratch}/plain.bin`;
check(run(args.wrap, [plain, plainBin]).status === 0, 'wrap-bundle packs members with no extension');
await t.openContainer(plainBin);
for (const p of ['README', 'data']) {
    const got = await t.download(`tr[data-path="${p}"] [data-role="download"]`);
    same(got.name, p, `${p} is saved under its own name, with no extension added`);
    sameBytes(got.bytes, fs.readFileSync(path.join(plain, p)), `${p} downloaded is the file`);
}

// The container changed on disk once opened: the browser will not read it
// again, and the page says so, ends the job and goes on working.
const changing = `${scratch}/changing.bin`;
fs.copyFileSync(args.sample, changing);
await t.openContainer(changing);
fs.appendFileSync(changing, 'more');
await t.clickAndWait('tr[data-path="readme.txt"] [data-role="preview"]');
same(await t.fault(), 'Cannot read changing.bin: It changed or went away after it was chosen',
    'a container changed once opened: the preview ends with a read fault');
await t.clickAndWait('tr[data-path="readme.txt"] [data-role="download"]');
same(await t.fault(), 'Cannot read changing.bin: It changed or went away after it was chosen',
    'a container changed once opened: the download ends with a read fault');
await t.openContainer(args.sample);
await t.clickAndWait('tr[data-path="readme.txt"] [data-role="preview"]');
same(await t.page.$eval('#preview-text', e => e.textContent), expected['readme.txt'].toString('utf8'),
    'the page works on afterwards');
await done(t);

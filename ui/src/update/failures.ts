// The updater's failures arrive as the core words them: a fixed kind in Chinese, then the detail
// (a system or network text, a path, a version). The English interface shows the kind in English
// and the detail as it came; a text of no known kind stays whole. The Chinese interface shows them
// unchanged.
import type { Locale } from '../i18n/texts'

// [the core's words, the English words], longest first where one begins another.
const KINDS: readonly (readonly [string, string])[] = [
  ['网络失败: ', 'network failure: '],
  ['manifest 解析失败: ', 'manifest not readable: '],
  ['版本号非法: ', 'invalid version: '],
  ['非法频道: ', 'invalid channel: '],
  ['非法产品名: ', 'invalid product name: '],
  ['清单名非法(频道或产品不符合词表)', 'invalid manifest name (channel or product not allowed)'],
  ['服务端 code=', 'server code='],
  ['升级检查任务失败', 'update check task failed'],
  ['下载任务失败: ', 'download task failed: '],
  ['下载失败: ', 'download failed: '],
  ['下载中断: ', 'download interrupted: '],
  ['写盘失败: ', 'writing to disk failed: '],
  ['落名失败: ', 'naming the download failed: '],
  ['校验值格式非法,拒绝下载', 'malformed checksum; download refused'],
  ['非法下载地址: ', 'invalid download address: '],
  ['缓存目录不可用: ', 'cache directory unavailable: '],
  ['创建目录失败: ', 'creating the folder failed: '],
  ['半成品打开失败: ', 'opening the partial download failed: '],
  ['半成品校验失败,请重新下载', 'the partial download failed its check; download again'],
  ['半成品读取失败: ', 'reading the partial download failed: '],
  ['创建半成品失败: ', 'creating the partial download failed: '],
  ['打开失败: ', 'opening failed: '],
  ['读取失败: ', 'reading failed: '],
  ['非法链接: ', 'invalid link: '],
  ['打开链接失败: ', 'opening the link failed: '],
  ['打开目录失败: ', 'opening the folder failed: '],
  [
    '一键更新目前仅 Windows 免安装版;macOS 请下载包解压覆盖旧 .app,Linux 双击 .deb 安装',
    'One-click update is for the portable Windows build only; on macOS unzip the package over the old .app, on Linux install the .deb',
  ],
]

const SHA_MISMATCH = /^sha256 校验失败: 期望 (.*), 实得 (.*)$/s

/** A failure of the updater as the interface in `locale` shows it. */
export function updateFailureText(text: string, locale: Locale): string {
  if (locale !== 'en') return text
  const sha = SHA_MISMATCH.exec(text)
  if (sha) return `sha256 mismatch: expected ${sha[1]}, got ${sha[2]}`
  for (const [core, english] of KINDS) if (text.startsWith(core)) return english + text.slice(core.length)
  return text
}

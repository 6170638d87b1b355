import { defineStore } from 'pinia'
import { computed, toRaw } from 'vue'
import { invoke, openFileDialog, saveFileDialog } from '../bridge'
import {
  applyProjectFile, composeProjectFile, FileProblem, parseProjectFile, proposedFileName, PROJECT_FILE_FILTER, type MemberTarget,
  type ParsedProjectFile,
} from '../lib/projectFile'
import { FILE_MEMBERS, FILE_TOP } from '../protocols/registry'
import { useI18nStore } from './i18n'

/** Why an open stopped after some projects were already applied (the sidebar says which). */
export class PartialOpenError {
  constructor(readonly applied: string[], readonly failed: string, readonly reason: string) {}
}

/**
 * The combined project file of every protocol's project: each protocol's binding says how its
 * store gives and takes its part, one of them as the file's top level.
 */
export const useProjectFileStore = defineStore('projectFile', () => {
  /** The other protocols' members by key. */
  const members: Record<string, MemberTarget> = Object.fromEntries(FILE_MEMBERS.map((m) => [m.member, m]))

  /** The top-level project's name, or null before it is loaded. */
  const name = computed(() => {
    const held = FILE_TOP.held()
    return held ? String(held.name ?? '') : null
  })

  /** Writes the file; throws the failure's text. Answers false when cancelled or when there is no project to save. */
  async function saveProject(): Promise<boolean> {
    const held = FILE_TOP.held()
    if (!held) return false
    // Titled in the page's language: the desktop's native dialog otherwise says "Save" in English.
    const title = useI18nStore().t('proj.save')
    const path = await saveFileDialog({ title, filters: PROJECT_FILE_FILTER, defaultPath: proposedFileName(held) })
    if (!path) return false
    // Another page may have stored a project since this one last saw it: the file is to hold what
    // the program holds, not what this page showed before.
    await FILE_TOP.catchUp()
    for (const member of FILE_MEMBERS) await member.catchUp?.()
    // Written past the stores' proxies: through them, a project of tens of MiB took seconds more to write out.
    const top = toRaw(FILE_TOP.forFile())
    const others = Object.fromEntries(FILE_MEMBERS.map((t) => [t.member, toRaw(t.held())]))
    await invoke('write_text_file', { path, content: await composeProjectFile(top, others, FILE_MEMBERS) })
    return true
  }

  /**
   * Reads a file into the core; answers the top-level project's name, or null when cancelled.
   * Every member's shape is checked before the first is sent; a refusal after the top level
   * throws a PartialOpenError naming what was applied.
   */
  async function openProject(): Promise<string | null> {
    const path = await openFileDialog({ title: useI18nStore().t('proj.open'), filters: PROJECT_FILE_FILTER })
    if (!path) return null
    const parsed = checkedFile(await invoke<string>('read_text_file', { path }))
    const outcome = await applyProjectFile(parsed, FILE_TOP, FILE_MEMBERS)
    const opened = await FILE_TOP.opened()
    if (outcome.failed) {
      if (outcome.applied.length === 0) throw outcome.failed.reason
      throw new PartialOpenError(outcome.applied, outcome.failed.member, outcome.failed.reason)
    }
    return opened
  }

  /** The file's parts; a refusal of the page's own checks is thrown in the page's language. */
  function checkedFile(text: string): ParsedProjectFile {
    try {
      return parseProjectFile(text, FILE_TOP, FILE_MEMBERS)
    } catch (e) {
      throw e instanceof FileProblem ? useI18nStore().t(e.key, e.params) : e
    }
  }

  return { members, name, saveProject, openProject }
})
